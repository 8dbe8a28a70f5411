#include "launcher/startup.hpp"

#include <gtest/gtest.h>

#include "support/fake_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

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
  // No dialog program, so outcome 2 cannot open a real one; its lines follow the failure's.
  hm_testing::TempDir dir;
  hm_testing::FakePath path(dir / "bin");
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(finish(c.outcome, "/data/logs/hollowmere-launcher.log"), c.status);
    auto records = log.records();
    if (c.outcome.code == 2) {
      ASSERT_GT(records.size(), c.logged.size());
      EXPECT_EQ(records.back().target, "hollowmere_launcher::alert");
      records.resize(c.logged.size());
    }
    EXPECT_EQ(records, c.logged) << "outcome " << c.outcome.code;
  }
}

}  // namespace
}  // namespace hollowmere_launcher
