/*
 * Names threads through pthread and counts processors from the bits set in the affinity mask.
 */
#include "platform/thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

namespace hm_platform {

void name_this_thread(std::string_view name) {
  // The call refuses a longer name whole instead of cutting it, and needs the NUL a view may lack.
  std::string text(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace hm_platform
