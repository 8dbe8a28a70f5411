// Running a whole program as a player would, and keeping what it printed and how it ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace hm_testing {

struct RunResult {
  int status = -1;    // the exit status; -1 when it ended by a signal or could not start
  std::string out;    // everything written on standard output
  std::string err;    // everything written on standard error
  bool hung = false;  // still running after its patience, and killed
};

// Runs `program` with `arguments` (after the program name, any bytes) and waits for it. The
// environment is this process's with `environment` ("NAME=value") added or replacing; standard
// input is empty. A program still running after `patience` has hung: the test fails with the
// stacks of its threads (from gdb, where there is one), and the program is killed, so a hang
// is a failure that says where it stood rather than a test that runs out its time in silence.
RunResult run_program(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment = {},
                      std::chrono::seconds patience = std::chrono::seconds(600));

// Waits until `child` (a child of this process) has ended or `patience` has passed; whether it
// ended. It is not reaped: its status is still there for waitpid.
bool ended_within(int child, std::chrono::seconds patience);

// The stacks of every thread of process `pid`, as gdb prints them, or why they could not be
// had. The process is stopped for a moment and goes on afterwards.
std::string thread_stacks(int pid);

}  // namespace hm_testing
