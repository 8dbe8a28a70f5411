// The launcher replacing itself through a real origin: nginx over HTTPS serves a release whose
// launcher is another build of the same program; the installed launcher downloads the bootstrap,
// swaps the bundles, relaunches the new one, and that one starts the game. A relaunched launcher
// that the release still finds out of date stops there instead of replacing itself again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "launcher/screen.hpp"
#include "support/launcher_process.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;

// The built launcher as a bundle, with `stamp` appended to its executable: the same program,
// other bytes, so another digest.
fs::path make_bundle(const fs::path& folder, const std::string& stamp) {
  const fs::path executable = folder / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  fs::create_directories(executable.parent_path());
  fs::copy_file(HM_LAUNCHER, executable);
  std::ofstream(executable, std::ios::app | std::ios::binary) << stamp;
  fs::permissions(executable, fs::perms(0755));
  hm_testing::write_file(folder / "Hollowmere.app/Contents/Info.plist",
                         "<plist>" + stamp + "</plist>");
  return folder / "Hollowmere.app";
}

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

// No scratch folder of a self-update is left in `root`.
void expect_no_scratch_folder(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".hollowmere-update-"))
        << entry.path();
  }
}

// The old launcher installed where it belongs, and an origin whose release names the new one:
// two builds of the same program, other bytes, so other digests.
class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origin_.ready());
    ASSERT_TRUE(origin_.publish(origin_.build(6, 1 << 20), "2026.09.18.1", "stable", new_bundle_));
    fs::create_directories(root_);
    fs::copy(old_bundle_, root_ / "Hollowmere.app", fs::copy_options::recursive);
  }

  std::vector<std::string> arguments(std::vector<std::string> more) const {
    std::vector<std::string> all = {"--install-root", root_.string(), "--origin",
                                    origin_.address()};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  TempDir dir_;
  const fs::path old_bundle_ = make_bundle(dir_ / "old", "\nbuild stamp: old\n");
  const fs::path new_bundle_ = make_bundle(dir_ / "new", "\nbuild stamp: new\n");
  hm_testing::SampleOrigin origin_{HM_PUBLISH, HM_SAMPLE_GAME};
  const fs::path root_ = dir_ / "install";
  const fs::path executable_ = root_ / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  const fs::path logs_ = root_ / "Hollowmere/logs";
};

TEST_F(SelfUpdate, TheInstalledLauncherReplacesItselfAndTheNewOneStartsTheGame) {
  // Either launcher may take long enough over its first word to show its window.
  hm_testing::XServer x(false);
  ASSERT_TRUE(x.ready());
  const auto old_run = run_program(executable_, arguments({"--", "after the dashes"}),
                                   {origin_.trust(), "DISPLAY=" + x.display()});
  EXPECT_EQ(old_run.status, 0) << old_run.err << read_file(logs_ / "hollowmere-launcher.log");

  // The new launcher runs on its own: the game's output says when it has started the game.
  const bool game_started = eventually([&] {
    return read_file(logs_ / "hollowmere.log").find("arg: after the dashes") != std::string::npos;
  });
  ASSERT_TRUE(game_started) << read_file(logs_ / "hollowmere-launcher.log");

  EXPECT_EQ(read_file(executable_), read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher"));
  EXPECT_EQ(read_file(root_ / "Hollowmere.app/Contents/Info.plist"),
            "<plist>\nbuild stamp: new\n</plist>");
  // The new launcher swept the old bundle at its start, and no scratch folder is left.
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere.app.old"));
  expect_no_scratch_folder(root_);
  // The old launcher started the new one, and the mark it added never reached the game.
  const std::string log = read_file(logs_ / "hollowmere-launcher.log");
  EXPECT_NE(log.find("the launcher that replaces this one has been started"), std::string::npos);
  EXPECT_EQ(read_file(logs_ / "hollowmere.log").find("--relaunched"), std::string::npos);
}

// A player downloads a bundle older than the launcher the channel's release names. It places
// itself, and the placed copy, having been placed rather than replaced, replaces itself once; the
// new launcher starts the game, and the next start finds it whole and starts the game at once.
TEST_F(SelfUpdate, ADownloadedBundleOlderThanTheReleasePlacesItselfThenReplacesItselfOnce) {
  hm_testing::XServer x(false);
  ASSERT_TRUE(x.ready());
  const fs::path download = dir_ / "Downloads/Hollowmere.app";
  fs::create_directories(download.parent_path());
  fs::rename(root_ / "Hollowmere.app", download);
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "Desktop");
  const std::vector<std::string> environment = {origin_.trust(), "DISPLAY=" + x.display(),
                                                "HOME=" + home.string()};
  const fs::path log_path = logs_ / "hollowmere-launcher.log";

  const auto placing =
      run_program(download / "Contents/MacOS/hollowmere-launcher",
                  arguments({"--", "after the dashes"}), environment);
  EXPECT_EQ(placing.status, 0) << placing.err << read_file(log_path);
  const std::string game = hm_testing::game_output(logs_ / "hollowmere.log", 1);
  EXPECT_EQ(game, "cwd: " + (root_ / "Hollowmere").string() + "\narg: after the dashes\n");

  // Three launchers, one after the other: the download placing itself, the placed copy replacing
  // itself, and the new one starting the game. Nothing placed or replaced twice, and no guard.
  const fs::path installed = root_ / "Hollowmere.app";
  const auto release_files = origin_.build(6, 1 << 20);
  std::size_t release_bytes = 0;
  for (const auto& [path, contents] : release_files) release_bytes += contents.size();
  const std::string log = read_file(log_path);
  std::size_t at = 0;
  for (const std::string& line : std::vector<std::string>{
           "INFO  hollowmere_launcher::install_self] installed " + download.string() + " to " +
               installed.string() + "\n",
           "INFO  hollowmere_launcher] the installed launcher has been started, and this one is "
           "finished\n",
           fmt::format("INFO  hollowmere_launcher::flow] {} to fetch ({} bytes), 0 to remove, 0 "
                       "already right, launcher to replace\n",
                       release_files.size(), release_bytes),
           "INFO  hollowmere_launcher::flow] the launcher that replaces this one has been "
           "started\n",
           "INFO  hollowmere_launcher::game] starting " +
               (root_ / "Hollowmere/Game/hollowmere").string() + " in " +
               (root_ / "Hollowmere").string() + ", with its output going to " +
               (logs_ / "hollowmere.log").string() + "\n",
       }) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find(line, found + 1), std::string::npos) << line << "\n" << log;
    at = found + line.size();
  }
  EXPECT_EQ(log.find("was started by a launcher that had just"), std::string::npos) << log;
  EXPECT_EQ(log.find("this launcher was started by one that had just replaced it"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

  // On disk: the new bundle where the download was placed, the download gone, a link on the
  // desktop, and nothing left of the swap.
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(read_file(executable_), read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher"));
  EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0755));
  EXPECT_EQ(read_file(installed / "Contents/Info.plist"), "<plist>\nbuild stamp: new\n</plist>");
  EXPECT_EQ(fs::read_symlink(home / "Desktop/Hollowmere.app"), installed);
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere.app.old"));
  expect_no_scratch_folder(root_);

  // The next start: the new launcher finds itself what the release names and starts the game.
  const auto next = run_program(executable_, arguments({"--", "next start"}), environment);
  EXPECT_EQ(next.status, 0) << next.err << read_file(log_path);
  EXPECT_EQ(hm_testing::game_output(logs_ / "hollowmere.log", 2),
            game + "cwd: " + (root_ / "Hollowmere").string() + "\narg: next start\n");
  const std::string after = read_file(log_path).substr(log.size());
  EXPECT_NE(after.find("INFO  hollowmere_launcher::flow] the install is 2026.09.18.1, which is "
                       "what the stable channel offers; starting it\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(after.find("replac"), std::string::npos) << after;
}

// A launcher started by one that had just replaced itself, whose release still names another
// launcher, stops instead of replacing itself again: it shows why, starts nothing, and the
// player's leaving ends it with status 1.
TEST_F(SelfUpdate, ARelaunchedLauncherStillOutOfDateStopsInsteadOfReplacingItselfAgain) {
  hm_testing::XServer x(true);
  ASSERT_TRUE(x.ready());
  const std::string before = read_file(executable_);
  hm_testing::LauncherProcess launcher(x, executable_,
                                       arguments({"--relaunched", "--", "game argument"}),
                                       {origin_.trust()}, logs_ / "hollowmere-launcher.log");
  const std::string guard = fmt::format(
      "this launcher was started by one that had just replaced it, and the macos-arm64 release "
      "2026.09.18.1 still names a launcher hashing to {} while the one running hashes to {}\n",
      hm_update::Digest::of_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher")->to_string(),
      hm_update::Digest::of_file(executable_)->to_string());
  ASSERT_TRUE(launcher.wait_for_log("ERROR hollowmere_launcher::flow] " + guard));
  // The failure is on screen once its "Try again" is drawn.
  const auto geometry = hollowmere_launcher::LauncherLayout::for_surface(640, 380, 1.0f).geometry();
  ASSERT_TRUE(
      launcher.wait_until_drawn(geometry.button_x, geometry.row_top[0], 3, geometry.button_height));
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1) << launcher.log();

  const std::string log = launcher.log();
  EXPECT_NE(log.find("ERROR hollowmere_launcher] " + guard), std::string::npos) << log;
  // One look, one plan, and nothing replaced, relaunched, downloaded or started.
  EXPECT_EQ(log.find("the stable channel offers"), log.rfind("the stable channel offers")) << log;
  EXPECT_NE(log.find("launcher to replace\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("replacing this launcher"), std::string::npos) << log;
  EXPECT_EQ(log.find("has been started"), std::string::npos) << log;
  EXPECT_EQ(read_file(executable_), before);
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere.app.old"));
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere/.staging"));
  EXPECT_FALSE(fs::exists(logs_ / "hollowmere.log"));
  expect_no_scratch_folder(root_);
}

}  // namespace
