// The launcher replacing itself through a real origin: nginx over HTTPS serves a release whose
// launcher is another build of the same program; the installed launcher downloads the bootstrap,
// swaps the bundles, relaunches the new one, and that one starts the game.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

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

TEST(SelfUpdate, TheInstalledLauncherReplacesItselfAndTheNewOneStartsTheGame) {
  TempDir dir;
  const fs::path old_bundle = make_bundle(dir / "old", "\nbuild stamp: old\n");
  const fs::path new_bundle = make_bundle(dir / "new", "\nbuild stamp: new\n");

  const auto started = run_program(
      "/bin/bash", {HM_SOURCE_DIR "/scripts/sample-origin", "start", "--dir",
                    (dir / "origin").string(), "--files", "6", "--size-mb", "1", "--publish",
                    HM_PUBLISH, "--game-exe", HM_SAMPLE_GAME, "--launcher", new_bundle.string()});
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  std::map<std::string, std::string> env;
  {
    std::ifstream lines(dir / "origin" / "origin.env");
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }

  // The old launcher, installed where it belongs.
  const fs::path root = dir / "install";
  fs::create_directories(root);
  fs::copy(old_bundle, root / "Hollowmere.app", fs::copy_options::recursive);
  const fs::path executable = root / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";

  const auto old_run = run_program(
      executable,
      {"--install-root", root.string(), "--origin", env["HM_ORIGIN"], "--", "after the dashes"},
      {"SSL_CERT_FILE=" + env["SSL_CERT_FILE"]});
  const fs::path logs = root / "Hollowmere/logs";
  EXPECT_EQ(old_run.status, 0) << old_run.err << read_file(logs / "hollowmere-launcher.log");

  // The new launcher runs on its own: the game's output says when it has started the game.
  const bool game_started = eventually([&] {
    return read_file(logs / "hollowmere.log").find("arg: after the dashes") != std::string::npos;
  });
  run_program("/bin/bash",
              {HM_SOURCE_DIR "/scripts/sample-origin", "stop", "--dir", (dir / "origin").string()});
  ASSERT_TRUE(game_started) << read_file(logs / "hollowmere-launcher.log");

  EXPECT_EQ(read_file(executable), read_file(new_bundle / "Contents/MacOS/hollowmere-launcher"));
  EXPECT_EQ(read_file(root / "Hollowmere.app/Contents/Info.plist"),
            "<plist>\nbuild stamp: new\n</plist>");
  // The new launcher swept the old bundle at its start, and no scratch folder is left.
  EXPECT_FALSE(fs::exists(root / "Hollowmere.app.old"));
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".hollowmere-update-"))
        << entry.path();
  }
  // The old launcher started the new one, and the mark it added never reached the game.
  const std::string log = read_file(logs / "hollowmere-launcher.log");
  EXPECT_NE(log.find("the launcher that replaces this one has been started"), std::string::npos);
  EXPECT_EQ(read_file(logs / "hollowmere.log").find("--relaunched"), std::string::npos);
}

}  // namespace
