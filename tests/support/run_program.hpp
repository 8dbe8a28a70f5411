// Running a whole program as a player would, and keeping what it printed and how it ended.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace hm_testing {

struct RunResult {
  int status = -1;  // the exit status; -1 when it ended by a signal or could not start
  std::string out;  // everything written on standard output
  std::string err;  // everything written on standard error
};

// Runs `program` with `arguments` (after the program name, any bytes) and waits for it. The
// environment is this process's with `environment` ("NAME=value") added or replacing; standard
// input is empty.
RunResult run_program(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {});

}  // namespace hm_testing
