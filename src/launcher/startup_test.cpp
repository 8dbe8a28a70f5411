#include "launcher/startup.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace hollowmere_launcher {
namespace {

using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;

TEST(ChooseMode, ScreenshotThenDemoThenTheNormalRun) {
  EXPECT_EQ(choose_mode({}), Mode::NormalRun);
  EXPECT_EQ(choose_mode({.verify = true, .install_root = "/tmp/x"}), Mode::NormalRun);
  EXPECT_EQ(choose_mode({.demo = DemoChoice{}}), Mode::Demo);
  EXPECT_EQ(choose_mode({.demo = DemoChoice{Stage::Failed}, .screenshot = "shot.png"}),
            Mode::Screenshot);
  EXPECT_EQ(choose_mode({.screenshot = ""}), Mode::Screenshot);
}

TEST(Finish, MapsTheOutcomeToTheExitStatusAndLogsFailuresWhole) {
  const hm_core::Error error =
      hm_core::Error("No such file or directory").context("reading /data/install.json");
  struct Case {
    Outcome outcome;
    int status;
    std::vector<LogRecord> logged;
  };
  const Case cases[] = {
      {Outcome::success(), 0, {}},
      {Outcome::failure(error),
       1,
       {{Level::err, "hollowmere_launcher",
         "reading /data/install.json: No such file or directory"}}},
      {Outcome::alert(error),
       1,
       {{Level::err, "hollowmere_launcher",
         "reading /data/install.json: No such file or directory"}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(finish(c.outcome, "/data/logs/hollowmere-launcher.log"), c.status);
    EXPECT_EQ(log.records(), c.logged) << "outcome " << c.outcome.code;
  }
}

}  // namespace
}  // namespace hollowmere_launcher
