// The process entry: hands the arguments after the program name to the launcher.
#include <string>
#include <vector>

#include "launcher/startup.hpp"

#if HM_LARGE_PAGE_HEAP
// jemalloc reads this at its first allocation. Asking for transparent huge pages on all of its
// memory turns the tens of thousands of first touches a large install record, the window's
// graphics stack and the font atlas cost into a few hundred: on a virtual machine each first
// touch of a 4 KiB page is a trip through the hypervisor.
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:always";
}
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hollowmere_launcher::run_program(arguments);
}
