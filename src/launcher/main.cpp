// The process entry: hands the arguments after the program name, and the public keys this
// build trusts, to the launcher.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/startup.hpp"
#include "launcher/trusted_keys.hpp"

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
  const int code = hollowmere_launcher::run_program(arguments, hollowmere_launcher::trusted_keys());
#if HM_QUICK_EXIT
  // Everything the launcher writes is written by now: each log line is flushed as it is made,
  // and every file is closed where it was opened. What exit would add is freeing memory the
  // system takes back at once anyway and tearing down each library, which after the start of a
  // large install takes milliseconds the player waits through. (Sanitizer builds exit normally,
  // so leaks are still reported.)
  std::fflush(nullptr);
  std::_Exit(code);
#else
  return code;
#endif
}
