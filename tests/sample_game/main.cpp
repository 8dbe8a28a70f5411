// A stand-in for the game in published sample releases: it writes where it runs and what it was
// given to its output, one line each, and exits with status 0.
#include <cstdio>
#include <filesystem>
#include <system_error>

int main(int argc, char** argv) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  std::printf("cwd: %s\n", ec ? "(unknown)" : cwd.c_str());
  for (int i = 1; i < argc; ++i) std::printf("arg: %s\n", argv[i]);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
