/*
 * Pins the demo's figures on three levels: the fields of the still samples, the texts the screen
 * functions make of them, and the timed script sampled at chosen moments. The script's cases sit
 * on and just before its step boundaries, so a shifted threshold or a changed comparison shows up.
 * Since the screen functions run for real here, a change to their wording or rounding fails these
 * tests too.
 */
#include "window/demo.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "window/screen.hpp"

namespace hm_window {
namespace {

TEST(DemoSample, GivesEachStageItsCounts) {
  struct Case {
    Stage stage;
    std::uint64_t files_done, files_total, bytes_done, bytes_total;
    double rate;
  };
  const Case cases[] = {
      {Stage::Checking, 0, 0, 0, 0, 0},
      {Stage::Verifying, 812, 2140, 0, 0, 0},
      {Stage::Downloading, 1204, 6455, 1'800'000'000, 4'400'000'000, 22'000'000},
      {Stage::Applying, 4103, 6455, 4'400'000'000, 4'400'000'000, 0},
      {Stage::UpdatingLauncher, 6455, 6455, 4'400'000'000, 4'400'000'000, 0},
      {Stage::Starting, 6455, 6455, 4'400'000'000, 4'400'000'000, 0},
      {Stage::Failed, 1204, 6455, 1'800'000'000, 4'400'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(key(c.stage));
    const LauncherState s = demo::sample(c.stage);
    EXPECT_EQ(s.stage, c.stage);
    EXPECT_EQ(s.files_done, c.files_done);
    EXPECT_EQ(s.files_total, c.files_total);
    EXPECT_EQ(s.bytes_done, c.bytes_done);
    EXPECT_EQ(s.bytes_total, c.bytes_total);
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.elapsed, 2.2f);
    EXPECT_EQ(s.installed, "2026.09.17.3");
    // Checking is the one stage with no offer, so the optional must be empty there rather than
    // hold an empty text.
    EXPECT_EQ(s.offered, c.stage == Stage::Checking ? std::nullopt
                                                    : std::optional<std::string>("2026.09.18.1"));
    EXPECT_EQ(s.playable, c.stage == Stage::Failed);
    EXPECT_EQ(s.failure.has_value(), c.stage == Stage::Failed);
  }
  EXPECT_EQ(demo::sample(Stage::Failed).failure,
            "the connection was reset while reading the release archive");
}

TEST(DemoSample, ReadsOnScreenAsTheLauncherWould) {
  const LauncherState downloading = demo::sample(Stage::Downloading);
  EXPECT_EQ(screen::headline(downloading), "Downloading");
  // 1.8 of 4.4 GB is 40.9 %, so the percentage follows the bytes, not the files (1204 of 6455 is
  // 18.7 %), and is cut rather than rounded.
  EXPECT_EQ(screen::percentage(downloading), "40%");
  // The time left is 2.6 GB at 22 MB/s, about 118 s, which rounds to 2 min.
  EXPECT_EQ(screen::figures(downloading),
            "1,204 of 6,455 files \u00B7 1.8 GB of 4.4 GB \u00B7 22 MB/s \u00B7 2 min left");
  EXPECT_EQ(screen::footer(downloading), "2026.09.17.3 to 2026.09.18.1");
  EXPECT_EQ(screen::footer(demo::sample(Stage::Checking)), "2026.09.17.3");

  const LauncherState failed = demo::sample(Stage::Failed);
  EXPECT_EQ(screen::headline(failed), "the connection was reset while reading the release archive");
  EXPECT_EQ(screen::percentage(failed), "40%");
  EXPECT_EQ(screen::buttons(failed).size(), 2u);
  EXPECT_EQ(screen::ring(failed, screen::progress_target(failed)).kind, screen::Ring::Kind::Alarm);
}

TEST(Demo, PlaysTheScriptWithEachBoundaryInTheLaterStep) {
  const Demo script;
  struct Case {
    float t;
    Stage stage;
    std::uint64_t files_done;
  };
  // The last moments of each moving step also check the truncation: at 16.19 s, 13.99 / 14 x 6455
  // is 6450.4, and at 19.19 s, 2.99 / 3 x 6455 is 6433.5.
  const Case cases[] = {
      {0.0f, Stage::Checking, 0},
      {2.19f, Stage::Checking, 0},
      {2.2f, Stage::Downloading, 0},
      {9.2f, Stage::Downloading, 3227},  // half way: 0.5 x 6455, truncated
      {16.19f, Stage::Downloading, 6450},
      {16.2f, Stage::Applying, 0},
      {17.7f, Stage::Applying, 3227},
      {19.19f, Stage::Applying, 6433},
      {19.2f, Stage::Starting, 6455},
      {600.0f, Stage::Starting, 6455},
  };
  for (const Case& c : cases) {
    const LauncherState s = script.state_at(c.t);
    EXPECT_EQ(s.stage, c.stage) << c.t;
    EXPECT_EQ(s.files_done, c.files_done) << c.t;
    EXPECT_EQ(s.elapsed, c.t);
  }
  EXPECT_EQ(script.state_at(2.2f).bytes_done, 0u);
  EXPECT_EQ(script.state_at(16.2f).bytes_done, 4'400'000'000u);  // the applying sample's
  EXPECT_EQ(script.state_at(16.2f).files_total, 6455u);
}

TEST(Demo, DownloadsWithAWobblingRateAndAShrinkingTimeLeft) {
  const Demo script;
  // The rate swings 18 % either way around 22 MB/s over 3.7 s.
  double lowest = 1e18, highest = 0;
  // Steps of 0.05 s give 74 samples a period over more than three periods, close enough to each
  // peak for the 1 % tolerance below.
  for (float t = 2.2f; t < 16.2f; t += 0.05f) {
    const double rate = script.state_at(t).rate;
    lowest = std::min(lowest, rate);
    highest = std::max(highest, rate);
  }
  EXPECT_NEAR(lowest, 0.82 * 22e6, 0.01 * 22e6);
  EXPECT_NEAR(highest, 1.18 * 22e6, 0.01 * 22e6);
  // 3.7f is not exactly 3.7, so the sine is only nearly zero; hence the tolerance of one byte per
  // second.
  EXPECT_NEAR(script.state_at(3.7f).rate, 22e6, 1.0);  // a whole period: sin(0)

  const LauncherState late = script.state_at(16.19f);
  // The first 40 bytes end before the rate and the time left; the dot takes two bytes in UTF-8.
  EXPECT_EQ(screen::figures(late).substr(0, 40), "6,450 of 6,455 files \u00B7 4.4 GB of 4.4 GB");
  EXPECT_GT(script.state_at(5.0f).bytes_done, script.state_at(4.0f).bytes_done);
}

TEST(Demo, HoldsAStageStillButForTime) {
  const Demo held{Stage::Failed};
  for (const float t : {0.0f, 3.0f, 40.0f}) {
    LauncherState expected = demo::sample(Stage::Failed);
    expected.elapsed = t;
    // Compares the whole state, so nothing but the time may differ from the sample.
    EXPECT_EQ(held.state_at(t), expected);
  }
  EXPECT_EQ(Demo{Stage::Checking}.state_at(50.0f).stage, Stage::Checking);
}

}  // namespace
}  // namespace hm_window
