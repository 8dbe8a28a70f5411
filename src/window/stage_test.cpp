/*
 * Checks the phase-to-stage table, the key texts in both directions and the arithmetic of the rate
 * meter. The meter takes its time as an argument, so the tests pass made-up instants and never
 * sleep.
 */
#include "window/stage.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace hm_window {
namespace {

using namespace std::chrono_literals;

TEST(StageShown, FollowsThePhaseUnlessAFailureIsOnScreen) {
  struct Case {
    int phase;
    bool failed;
    Stage shown;
  };
  // Bytes 0 to 6 name phases, and 5 and 6 share a stage; 7, 9 and 255 name none and fall back to
  // Checking. A failure wins over either kind.
  const Case cases[] = {
      {0, false, Stage::Checking},
      {1, false, Stage::Downloading},
      {2, false, Stage::Applying},
      {3, false, Stage::Verifying},
      {4, false, Stage::UpdatingLauncher},
      {5, false, Stage::Starting},
      {6, false, Stage::Starting},
      {7, false, Stage::Checking},
      {9, false, Stage::Checking},
      {255, false, Stage::Checking},
      {1, true, Stage::Failed},
      {6, true, Stage::Failed},
      {9, true, Stage::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stage_shown(static_cast<std::uint8_t>(c.phase), c.failed), c.shown)
        << "phase " << c.phase << (c.failed ? " with a failure" : "");
  }
}

TEST(StageKeys, AreExactAndInOrder) {
  std::string joined;
  for (Stage stage : all_stages) joined += std::string(key(stage)) + " ";
  // Joining the keys pins both their spelling and the order of all_stages.
  EXPECT_EQ(joined, "checking verifying downloading applying updating-launcher starting failed ");
  EXPECT_EQ(stage_from_key("updating-launcher"), Stage::UpdatingLauncher);
  EXPECT_EQ(stage_from_key("Failed"), std::nullopt);
  EXPECT_EQ(stage_from_key(" failed"), std::nullopt);
  EXPECT_EQ(stage_from_key(""), std::nullopt);
}

class RateMeterTest : public ::testing::Test {
 protected:
  // Instants are offsets from one fixed start, so the intervals are exact.
  RateMeter::Clock::time_point at(std::chrono::milliseconds ms) const { return start_ + ms; }
  RateMeter meter_;
  RateMeter::Clock::time_point start_ = RateMeter::Clock::now();
};

TEST_F(RateMeterTest, FirstFrameKeepsTheRateAtZero) {
  // One frame gives no interval to measure, so even a large count yields no rate.
  EXPECT_EQ(meter_.update(at(0ms), 5'000'000), 0.0);
}

TEST_F(RateMeterTest, MovesTowardTheInstantRateWithATimeConstantOfOneAndAHalfSeconds) {
  meter_.update(at(0ms), 1'000'000);
  const double rate = meter_.update(at(1000ms), 3'000'000);
  // 2,000,000 bytes in 1 s, weighted by about 0.4866, moves the rate from 0 to about 973,166.
  EXPECT_NEAR(rate, 2'000'000 * (1 - std::exp(-1 / 1.5)), 1e-6);
  EXPECT_NEAR(rate, 973'166, 1);
  // A second second at the same pace closes most of the remaining gap.
  const double next = meter_.update(at(2000ms), 5'000'000);
  // The same weight applies to the remaining 1,026,834, giving about 1,472,806.
  EXPECT_NEAR(next, rate + (2'000'000 - rate) * (1 - std::exp(-1 / 1.5)), 1e-6);
}

TEST_F(RateMeterTest, ACounterThatGoesDownResetsTheRateAtOnce) {
  meter_.update(at(0ms), 0);
  ASSERT_GT(meter_.update(at(500ms), 4'000'000), 0.0);
  EXPECT_EQ(meter_.update(at(1000ms), 0), 0.0);
  // and it grows again from there, measured from the reset frame
  EXPECT_NEAR(meter_.update(at(2000ms), 1'000'000), 1'000'000 * (1 - std::exp(-1 / 1.5)), 1e-6);
}

TEST_F(RateMeterTest, NoTimePassedLeavesTheRateAsItIs) {
  meter_.update(at(0ms), 0);
  const double rate = meter_.update(at(1000ms), 1'500'000);
  // With no time between frames there is nothing to divide by, however far the counter jumped.
  EXPECT_EQ(meter_.update(at(1000ms), 9'000'000), rate);
}

}  // namespace
}  // namespace hm_window
