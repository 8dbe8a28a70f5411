/*
 * Checks that the byte counter never wraps below zero and that a reset clears what a phase left.
 */
#include "update/progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hm_update {
namespace {

TEST(Progress, TakingBackStopsAtZeroUnderRacingFailures) {
  Progress progress;
  progress.bytes_done = 1000;
  std::vector<std::jthread> failures;
  // Together they take 2400 from 1000: three leave 100, the fourth stops at 0 and the rest stay
  // there.
  for (int i = 0; i < 8; ++i) failures.emplace_back([&] { progress.take_back_bytes(300); });
  // Destroying a jthread joins it, so the counter is final below.
  failures.clear();
  EXPECT_EQ(progress.bytes_done.load(), 0u);
}

TEST(Progress, ResetZeroesEverythingAndGoesBackToChecking) {
  Progress progress;
  progress.begin(Phase::Downloading, 3, 400);
  progress.files_done = 2;
  progress.bytes_done = 100;
  progress.reset();
  EXPECT_EQ(progress.files_done + progress.files_total + progress.bytes_done + progress.bytes_total,
            0u);
  EXPECT_EQ(progress.phase.load(), static_cast<std::uint8_t>(Phase::Checking));
}

}  // namespace
}  // namespace hm_update
