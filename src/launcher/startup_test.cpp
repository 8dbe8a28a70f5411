/*
 * Exercises the start-up decisions end to end: which mode a command line leads to, what a
 * screenshot run returns and leaves on disk, how an outcome becomes an exit status with log lines,
 * and how the install's lock is taken. Files go into a temporary folder made by each test, and the
 * log is checked by comparing captured records whole, so an extra line fails a test just as a
 * missing one does. The lock tests rely on a second take within the same process being turned away
 * like another launcher's.
 */
#include "launcher/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/held_lock.hpp"
#include "support/fake_path.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace hollowmere_launcher {
namespace {

using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_window::ExitStatus;
using hm_window::Stage;

TEST(ChooseMode, ScreenshotThenDemoThenTheNormalRun) {
  EXPECT_EQ(choose_mode({}), Mode::NormalRun);
  // Options that only shape a normal run must not pick another mode.
  EXPECT_EQ(choose_mode({.verify = true, .install_root = "/tmp/x"}), Mode::NormalRun);
  EXPECT_EQ(choose_mode({.demo = DemoChoice{}}), Mode::Demo);
  EXPECT_EQ(choose_mode({.demo = DemoChoice{Stage::Failed}, .screenshot = "shot.png"}),
            Mode::Screenshot);
  EXPECT_EQ(choose_mode({.screenshot = ""}), Mode::Screenshot);
}

// The reason itself is render's (shot_test); the log is started once per process, so it is not
// read here.
TEST(ScreenshotMode, WritesTheStageAskedForOrFails) {
  hm_testing::TempDir dir;
  const auto log = (dir / "launcher.log").string();
  // Runs the whole program with no trusted keys and returns its exit status; only the picture's
  // name differs between the two calls.
  const auto shot = [&](const std::string& name) {
    return run_program(std::vector<std::string>{"--screenshot", (dir / name).string(), "--at",
                                                "verifying", "--log", log},
                       {});
  };
  EXPECT_EQ(shot("mode.png"), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "mode.png"));
  EXPECT_EQ(shot("mode.txt"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "mode.txt"));
}

TEST(Finish, MapsTheOutcomeToTheExitStatusAndLogsFailuresWhole) {
  // Each context goes in front of what it wraps, joined by ": ", which gives the single line
  // expected below.
  const hm_core::Error error =
      hm_core::Error("No such file or directory").context("reading /data/install.json");
  struct Case {
    ExitStatus outcome;
    int status;
    // The records the outcome must start with; for outcome 2 more may follow.
    std::vector<LogRecord> logged;
  };
  const Case cases[] = {
      {ExitStatus::success(), 0, {}},
      {ExitStatus::failure(error),
       1,
       {{Level::err, "hollowmere_launcher",
         "reading /data/install.json: No such file or directory"}}},
      {ExitStatus::alert(error),
       1,
       {{Level::err, "hollowmere_launcher",
         "reading /data/install.json: No such file or directory"}}},
  };
  // No dialog program, so outcome 2 cannot open a real one; its lines follow the failure's.
  hm_testing::TempDir dir;
  hm_testing::FakePath path(dir / "bin");
  for (const Case& c : cases) {
    // A new capture for each case, so that one outcome's records are not counted for the next.
    LogCapture log;
    EXPECT_EQ(finish(c.outcome, "/data/logs/hollowmere-launcher.log"), c.status);
    auto records = log.records();
    if (c.outcome.code == 2) {
      // For the alert one record is expected, so at least two must be there. Stopping here
      // otherwise also keeps back() off an empty list and lets resize only shorten it, here to the
      // one record compared below.
      ASSERT_GT(records.size(), c.logged.size());
      EXPECT_EQ(records.back().target, "hollowmere_launcher::alert");
      records.resize(c.logged.size());
    }
    EXPECT_EQ(records, c.logged) << "outcome " << c.outcome.code;
  }
}

// Whether another launcher would find the install's lock free now.
bool lock_is_free(const hm_update::InstallLayout& layout) {
  // Two layers: an error means the lock could not be tried at all, an empty optional that somebody
  // holds it. A lock won here is let go on return, so asking does not keep it.
  auto taken = hm_platform::HeldLock::take(layout.launcher_lock());
  EXPECT_TRUE(taken.has_value()) << taken.error().to_string();
  return taken && taken->has_value();
}

TEST(HoldTheInstall, HoldsAFreshInstallAndWaitsForALauncherAboutToEnd) {
  hm_testing::TempDir dir;
  {
    SCOPED_TRACE("a data root with no logs folder yet");
    const auto layout = hm_update::InstallLayout::bundled(dir / "fresh", dir / "fresh");
    LogCapture log;
    EXPECT_TRUE(hold_the_install(layout));
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
    EXPECT_FALSE(lock_is_free(layout));
  }
  {
    SCOPED_TRACE("a launcher at work that ends a moment later");
    // A root of its own, since the lock taken above stays held until the process ends.
    const auto layout = hm_update::InstallLayout::bundled(dir / "busy", dir / "busy");
    // The lock is taken directly here, ahead of the call that would make this folder.
    ASSERT_TRUE(hm_platform::files().make_folders(layout.logs()));
    auto taken = hm_platform::HeldLock::take(layout.launcher_lock());
    // Must come before the thread starts: a return past a running thread would destroy it unjoined
    // and end the process.
    ASSERT_TRUE(taken && *taken);
    std::optional<hm_platform::HeldLock> other = std::move(*taken);
    std::thread ending([&] {
      // Longer than the 100 ms between tries and far below the 10 s limit: the first try finds the
      // lock held, and one soon after 300 ms gets it.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      other.reset();
    });
    LogCapture log;
    EXPECT_TRUE(hold_the_install(layout));
    ending.join();
    // One record for the whole wait, not one for each try.
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{{Level::info, "hollowmere_launcher",
                                       "another launcher was at work on " + layout.root.string() +
                                           ", and this one waited for it to finish"}}));
    EXPECT_FALSE(lock_is_free(layout));
  }
}

// A lock that cannot be made keeps nobody from the game: the run goes on, with a warning.
TEST(HoldTheInstall, ALockThatCannotBeMadeOnlyWarns) {
  hm_testing::TempDir dir;
  const auto layout = hm_update::InstallLayout::bundled(dir.path(), dir.path());
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  // The order matters: both cases share one layout, and the second removes the file the first left
  // in place of the logs folder.
  const Case cases[] = {
      {"a file where the logs folder goes", [&] { hm_testing::write_file(layout.logs(), "x"); },
       "creating " + layout.logs().string() + ": Not a directory"},
      {"a folder where the lock file goes",
       [&] {
         std::filesystem::remove(layout.logs());
         std::filesystem::create_directories(layout.launcher_lock());
       },
       "opening " + layout.launcher_lock().string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    LogCapture log;
    EXPECT_TRUE(hold_the_install(layout));
    EXPECT_EQ(log.records(),
              (std::vector<LogRecord>{{Level::warn, "hollowmere_launcher",
                                       "this launcher goes on without keeping others away from " +
                                           layout.root.string() + ": " + c.reason}}));
  }
}

}  // namespace
}  // namespace hollowmere_launcher
