// Placing the launcher, as a player meets it: the program started from a downloaded bundle
// moves that bundle to its installed place and starts the installed copy, which carries on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;

// Waits for a process that is no child of ours to have done something; the deadline is only
// there so that a broken build fails instead of hanging.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The built launcher as a downloaded bundle in `dir`; its executable.
fs::path downloaded_bundle(const fs::path& dir) {
  const fs::path executable = dir / "Downloads/Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  fs::create_directories(executable.parent_path());
  fs::copy_file(HM_LAUNCHER, executable);
  fs::permissions(executable, fs::perms(0755));
  hm_testing::write_file(dir / "Downloads/Hollowmere.app/Contents/Info.plist", "<plist/>");
  return executable;
}

TEST(Placing, ADownloadedBundleInstallsItselfWithoutAHomeAndHandsOver) {
  TempDir dir;
  const fs::path download = dir / "Downloads/Hollowmere.app";
  const fs::path executable = downloaded_bundle(dir.path());

  const fs::path root = dir / "install";
  const fs::path installed = root / "Hollowmere.app";
  // No HOME, so no desktop; no display, so the installed copy's failure to reach the (closed)
  // origin ends it without a dialog anyone must press.
  const auto run =
      run_program(executable, {"--install-root", root.string(), "--origin", "http://127.0.0.1:1"},
                  {"HOME=", "DISPLAY="});
  const fs::path log_path = root / "Hollowmere/logs/hollowmere-launcher.log";
  EXPECT_EQ(run.status, 0) << read_file(log_path);

  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(read_file(installed / "Contents/MacOS/hollowmere-launcher"), read_file(HM_LAUNCHER));
  EXPECT_EQ(fs::status(installed / "Contents/MacOS/hollowmere-launcher").permissions(),
            fs::perms(0755));
  const std::string log = read_file(log_path);
  for (const std::string& line : std::vector<std::string>{
           "INFO  hollowmere_launcher::install_self] installed " + download.string() + " to " +
               installed.string(),
           "WARN  hollowmere_launcher::install_self] HOME is not set, so there is no desktop to "
           "put the game on; the install stands and the launcher is at " +
               installed.string(),
           "INFO  hollowmere_launcher] the installed launcher has been started, and this one is "
           "finished",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  // The installed copy runs from its place: it installs nothing again, and ends on its own.
  ASSERT_TRUE(eventually([&] {
    return read_file(log_path).find("ERROR hollowmere_launcher::alert]") != std::string::npos;
  })) << read_file(log_path);
  const std::string after = read_file(log_path);
  EXPECT_EQ(after.find("installed " + download.string()),
            after.rfind("installed " + download.string()));
  EXPECT_EQ(after.find("was started by a launcher that had just installed one"), std::string::npos);
  // The installed copy was told it was placed, not that it replaced itself: it may still update.
  EXPECT_EQ(after.find("this launcher was started by one that had just replaced it"),
            std::string::npos);
}

// A bundle started by a launcher that had just placed or replaced a copy, yet not at the installed
// place, never places itself again: launchers cannot start each other in a loop.
TEST(Placing, ALauncherStartedByAnotherIsNeverPlacedAgain) {
  for (const std::string mark : {"--placed", "--relaunched"}) {
    SCOPED_TRACE(mark);
    TempDir dir;
    const fs::path download = dir / "Downloads/Hollowmere.app";
    const fs::path executable = downloaded_bundle(dir.path());
    const fs::path root = dir / "install";
    const fs::path log_path = dir / "launcher.log";
    const auto run = run_program(executable,
                                 {"--install-root", root.string(), "--origin",
                                  "http://127.0.0.1:1", "--log", log_path.string(), mark},
                                 {"HOME=", "DISPLAY="});
    // It runs where it is, against an origin that is not there, and there is no display for the
    // failure: status 1.
    EXPECT_EQ(run.status, 1) << read_file(log_path);
    EXPECT_EQ(read_file(executable), read_file(HM_LAUNCHER));
    EXPECT_FALSE(fs::exists(root / "Hollowmere.app"));
    const std::string log = read_file(log_path);
    EXPECT_NE(log.find("WARN  hollowmere_launcher] " + download.string() +
                       " was started by a launcher that had just installed one, and is not the "
                       "copy at " +
                       (root / "Hollowmere.app").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("installed " + download.string()), std::string::npos) << log;
    EXPECT_EQ(log.find("has been started"), std::string::npos) << log;
  }
}

}  // namespace
