#include "platform/thread.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// A thread held to one processor is told one, whatever the machine has; its affinity is its own,
// so the test's thread is not changed.
TEST(UsableProcessors, FollowTheThreadsAffinityNotTheMachinesCount) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(hm_platform::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));

  unsigned held = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof(one), &one) == 0) held = hm_platform::usable_processors();
  }).join();
  EXPECT_EQ(held, 1U);
}

}  // namespace
