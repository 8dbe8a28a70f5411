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

TEST(Placing, ADownloadedBundleInstallsItselfWithoutAHomeAndHandsOver) {
  TempDir dir;
  const fs::path download = dir / "Downloads/Hollowmere.app";
  const fs::path executable = download / "Contents/MacOS/hollowmere-launcher";
  fs::create_directories(executable.parent_path());
  fs::copy_file(HM_LAUNCHER, executable);
  fs::permissions(executable, fs::perms(0755));
  hm_testing::write_file(download / "Contents/Info.plist", "<plist/>");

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
}

}  // namespace
