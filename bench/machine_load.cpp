/*
 * Passes on the first three fields of /proc/loadavg as unparsed text.
 */
#include "machine_load.hpp"

#include <fmt/format.h>

#include <fstream>

namespace hm_bench {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  // A file that did not open fails here too.
  if (!(in >> one >> five >> fifteen)) return "unknown";
  return fmt::format("{} {} {}", one, five, fifteen);
}

}  // namespace hm_bench
