// The process entry: hands the arguments after the program name to the launcher.
#include <string>
#include <vector>

#include "launcher/startup.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hollowmere_launcher::run_program(arguments);
}
