// The machine's load averages, printed beside every figure: a benchmark on a shared machine says
// what else was running.
#pragma once

#include <string>

namespace hm_bench {

// "0.36 1.52 3.59": the 1, 5 and 15 minute load averages, or "unknown".
std::string load_average();

}  // namespace hm_bench
