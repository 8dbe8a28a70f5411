// The installed launcher's start-up as a player meets it, against a sample release served by
// nginx over HTTPS on an X server: two launchers started at once on one install (one works, the
// other stands aside), an install root given relative to the working folder, and an
// applications folder where nothing can be removed, with nothing left over in it.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/installed_launcher.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "window/screen.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::game_files;
using hm_testing::LauncherProcess;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;
using hm_testing::XServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kVersion = "2026.09.18.1";

// The origin offering the sample release; each test places the launcher where it needs it.
class LauncherStartUp : public hm_testing::InstalledLauncherTest {
 protected:
  LauncherStartUp()
      : InstalledLauncherTest({.program = std::nullopt, .version = std::string(kVersion)}) {}

  // The launcher in its installed place in `layout`.
  static void install_launcher(const hm_update::InstallLayout& layout) {
    fs::create_directories(layout.executable.parent_path());
    fs::copy_file(HM_LAUNCHER, layout.executable);
  }
};

// A log without the time at the start of each line.
std::string without_times(const std::string& log) {
  std::string lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string_view line(log.data() + at, end - at);
    if (line.starts_with('[')) {
      if (const auto time = line.find("Z "); time != std::string_view::npos) {
        line.remove_prefix(time + 2);
      }
    }
    lines += line;
    at = end;
  }
  return lines;
}

TEST_F(LauncherStartUp, OfTwoLaunchersStartedAtOnceOneWorksAndTheOtherStandsAside) {
  const auto layout = hm_update::InstallLayout::bundled(dir_.path(), dir_.path());
  install_launcher(layout);
  // The origin is down, so whichever launcher goes first holds the install behind its failure
  // until the player asks it to try again: far longer than the other is willing to wait.
  origin_.stop();
  std::vector<std::unique_ptr<LauncherProcess>> launchers;
  for (const std::string name : {"first", "second"}) {
    launchers.push_back(std::make_unique<LauncherProcess>(
        x(), layout.executable,
        arguments({"--log", (dir_ / (name + ".log")).native(), "--", "together"}), environment(),
        dir_ / (name + ".log")));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (launchers[0]->running() && launchers[1]->running()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "neither launcher stood aside";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const bool first_works = launchers[0]->running();
  LauncherProcess& working = *launchers[first_works ? 0 : 1];
  LauncherProcess& aside = *launchers[first_works ? 1 : 0];

  EXPECT_EQ(aside.wait(), 1);
  // One line says why, and nothing of the install was looked at: no sweep, no check, no window,
  // no message box.
  EXPECT_EQ(without_times(aside.log()),
            fmt::format("INFO  hollowmere_launcher::logging] logging to {}\n"
                        "WARN  hollowmere_launcher] another launcher is at work on {}, so this "
                        "one has left it alone\n",
                        (dir_ / (first_works ? "second.log" : "first.log")).native(),
                        layout.root.native()));

  // The one at work tries again once the origin is back, installs and starts the game.
  ASSERT_TRUE(working.wait_for_log(", and this machine has no install to start instead\n"));
  ASSERT_TRUE(origin_.serve());
  const auto geometry = hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();
  ASSERT_TRUE(
      working.wait_until_drawn(geometry.button_x, geometry.row_top[0], 3, geometry.button_height));
  bool chosen = false;
  for (int i = 0; i < 5 && !chosen; ++i) {
    working.click(geometry.button_x + geometry.button_width / 2,
                  geometry.row_top[0] + geometry.button_height / 2);
    chosen = working.wait_for_log("INFO  hollowmere_launcher::app] chose Try again\n", 2,
                                  LauncherProcess::kQuiet);
  }
  ASSERT_TRUE(chosen) << working.log();
  EXPECT_EQ(working.wait(), 0) << working.log();
  EXPECT_THAT(working.log(), Not(HasSubstr("another launcher")));
  EXPECT_EQ(game_files(layout.root), release_);
  EXPECT_FALSE(fs::exists(layout.staging()));
  EXPECT_FALSE(fs::exists(layout.pending_record()));
  EXPECT_EQ(hm_testing::game_output(layout.root / "logs/hollowmere.log", 1),
            fmt::format("cwd: {}\narg: together\n", layout.root.native()));

  // And the next start finds the install as it should be and starts the game.
  const auto next = run_program(layout.executable, arguments({"--", "next"}), run_environment());
  EXPECT_EQ(next.status, 0) << read_file(layout.root / "logs/hollowmere-launcher.log");
  EXPECT_THAT(hm_testing::game_output(layout.root / "logs/hollowmere.log", 2),
              HasSubstr("arg: next\n"));
}

TEST_F(LauncherStartUp, ARelativeInstallRootIsTakenFromTheWorkingFolder) {
  // The same install root as the launcher names it from the working folder `dir_`.
  const fs::path root = dir_ / "i1";
  const auto layout = hm_update::InstallLayout::bundled(root, root);
  install_launcher(layout);
  const fs::path log_path = layout.root / "logs/hollowmere-launcher.log";
  LauncherProcess launcher(
      x(), "/usr/bin/env",
      {"-C", dir_.path().native(), layout.executable.native(), "--install-root", "i1", "--origin",
       origin_.address(), "--", "relative"},
      environment(), log_path);
  ASSERT_EQ(launcher.wait(), 0) << launcher.log();
  EXPECT_EQ(game_files(layout.root), release_);
  // The game runs in the data root, named whole.
  EXPECT_EQ(hm_testing::game_output(layout.root / "logs/hollowmere.log", 1),
            fmt::format("cwd: {}\narg: relative\n", layout.root.native()));
  // The launcher knew itself for the installed copy, and every path it logs is whole.
  const std::string log = launcher.log();
  EXPECT_THAT(log, Not(HasSubstr("installed ")));
  for (const std::string& line : {
           fmt::format("INFO  hollowmere_launcher::logging] logging to {}\n", log_path.native()),
           fmt::format("INFO  hollowmere_launcher::game] starting {} in {}, with its output going "
                       "to {}\n",
                       (layout.root / "Game/hollowmere").native(), layout.root.native(),
                       (layout.root / "logs/hollowmere.log").native()),
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

// The arguments for unshare that run a command in a mount namespace of its own in which
// `folder` is read-only; the command follows them. Nullopt when this machine gives no such
// namespace.
std::optional<std::vector<std::string>> read_only_in(const fs::path& folder) {
  std::vector<std::string> arguments = {
      "-m", "/bin/sh", "-c",
      R"(mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" || exit 97; exec "$@")",
      folder.native()};
  auto probe = arguments;
  probe.insert(probe.end(), {"/bin/sh", "-c", R"(! touch "$0/probe")", folder.native()});
  if (run_program("/usr/bin/unshare", probe).status != 0) return std::nullopt;
  return arguments;
}

TEST_F(LauncherStartUp, AnApplicationsFolderNothingCanBeRemovedFromHasNothingLeftOver) {
  // The layout of HOME: "/Applications" would be chosen if it could be written.
  ASSERT_FALSE(fs::exists("/Applications")) << "this machine has an /Applications folder";
  struct Case {
    std::string what;
    bool read_only;  // else the applications folder is a file
  };
  // The read-only folder last: a machine that cannot make one skips it alone.
  for (const Case& c : {Case{"an applications folder that is a file", false},
                        Case{"a read-only applications folder", true}}) {
    SCOPED_TRACE(c.what);
    const fs::path home = dir_ / (c.read_only ? "read-only" : "file");
    const fs::path applications = home / "Applications";
    const auto layout =
        hm_update::InstallLayout::bundled(applications, home / "Library/Application Support");
    fs::path program;
    std::vector<std::string> arguments;
    if (c.read_only) {
      // The launcher installed there, as a player's would be.
      install_launcher(layout);
      auto unshare = read_only_in(applications);
      if (!unshare) GTEST_SKIP() << "no mount namespace here to make a folder read-only in";
      program = "/usr/bin/unshare";
      arguments = std::move(*unshare);
      arguments.push_back(layout.executable.native());
    } else {
      // No folder, so the launcher goes on from where it was built.
      hm_testing::write_file(applications, "not a folder");
      program = HM_LAUNCHER;
    }
    arguments.insert(arguments.end(), {"--origin", origin_.address(), "--", c.what});
    LauncherProcess launcher(x(), program, arguments, environment({"HOME=" + home.native()}),
                             layout.root / "logs/hollowmere-launcher.log");
    EXPECT_EQ(launcher.wait(), 0) << launcher.log();
    EXPECT_EQ(game_files(layout.root), release_);
    EXPECT_THAT(hm_testing::game_output(layout.root / "logs/hollowmere.log", 1),
                HasSubstr("arg: " + c.what + "\n"));
    EXPECT_THAT(launcher.log(), Not(HasSubstr("WARN ")));
  }
}

}  // namespace
