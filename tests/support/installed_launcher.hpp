// The installed launcher against a sample origin, as most scenarios start: a copy of the launcher
// in its installed place under a scratch --install-root, nginx serving the sample release over
// HTTPS, one X server for the whole suite, and a HOME of the test's own. A scenario derives from
// InstalledLauncherTest and is its test body.
//
// Header only, like release_fixture.hpp: it needs the update library, which the shared test
// support does not link, and the programs the scenario was built with (HM_LAUNCHER, HM_PUBLISH,
// HM_SAMPLE_GAME: hm_scenario_test's NEEDS).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/launcher_process.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"

namespace hm_testing {

// What InstalledLauncherTest sets up; each scenario changes what it needs.
struct InstalledLauncherSetup {
  // The launcher program copied into the bundle's place; none when the test places a bundle of
  // its own (`install_bundle`). Always a copy: a launcher started from the build folder would
  // place itself and move its bundle away.
  std::optional<std::filesystem::path> program = std::filesystem::path(HM_LAUNCHER);
  // The install root, under the test's folder; empty for the folder itself.
  std::filesystem::path install_root;
  // The sample release: its size, and whether SetUp publishes it on the stable channel.
  int files = 8;
  std::size_t bytes = 1 << 20;
  bool publish = true;
  std::string version = "2026.09.18.1";
};

// The suite's X server has a window manager, so that keys reach the launcher's window.
class InstalledLauncherTest : public SharedXServerTest {
 protected:
  explicit InstalledLauncherTest(InstalledLauncherSetup setup = {})
      : setup_(std::move(setup)),
        root_folder_(setup_.install_root.empty() ? dir_.path() : dir_.path() / setup_.install_root),
        layout_(hm_update::InstallLayout::bundled(root_folder_, root_folder_)),
        release_(origin_.build(setup_.files, setup_.bytes)) {
    if (setup_.program) install_program(*setup_.program);
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SharedXServerTest::SetUp());
    ASSERT_TRUE(origin_.ready());
    if (setup_.publish) {
      ASSERT_TRUE(origin_.publish(release_, setup_.version));
    }
  }

  // The launcher `program` in the installed bundle's place, replacing what was there.
  void install_program(const std::filesystem::path& program) const {
    std::filesystem::create_directories(layout_.executable.parent_path());
    std::filesystem::remove(layout_.executable);
    std::filesystem::copy_file(program, layout_.executable);
  }
  // The whole launcher bundle `bundle` in the installed bundle's place.
  void install_bundle(const std::filesystem::path& bundle) const {
    std::filesystem::create_directories(root_folder_);
    std::filesystem::remove_all(root_folder_ / "Hollowmere.app");
    std::filesystem::copy(bundle, root_folder_ / "Hollowmere.app",
                          std::filesystem::copy_options::recursive);
  }

  // The data root: the game, the records, the logs.
  const std::filesystem::path& root() const { return layout_.root; }
  std::filesystem::path log_file() const { return root() / "logs/hollowmere-launcher.log"; }
  std::string launcher_log() const { return read_file(log_file()); }
  // The game's output once it has run `starts` times.
  std::string game_output(int starts) const {
    return hm_testing::game_output(root() / "logs/hollowmere.log", starts);
  }

  // The launcher's arguments: the install root and `origin` (the sample origin when empty),
  // then `extra`.
  std::vector<std::string> arguments(std::vector<std::string> extra = {},
                                     std::string origin = {}) const {
    std::vector<std::string> all = {"--install-root", root_folder_.native(), "--origin",
                                    origin.empty() ? origin_.address() : std::move(origin)};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // The launcher's environment: trusting the origin's authority, HOME the test's own, then
  // `extra`, whose entries win. Every program a test starts also gets the session bus address
  // that x_server.cpp sets for the whole test program.
  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {origin_.trust(), "HOME=" + home_.path().native()};
    for (auto& entry : extra) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(all, [&](const std::string& kept) { return kept.starts_with(name); });
      all.push_back(std::move(entry));
    }
    return all;
  }
  // The same, with DISPLAY: for a launcher run to its end rather than watched.
  std::vector<std::string> run_environment(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), "DISPLAY=" + x_->display());
    return environment(std::move(extra));
  }

  // The program and arguments that run the installed launcher with `launcher_arguments`; a
  // scenario that runs it another way (as another user, say) says so here.
  virtual std::pair<std::filesystem::path, std::vector<std::string>> command(
      std::vector<std::string> launcher_arguments) const {
    return {layout_.executable, std::move(launcher_arguments)};
  }

  // A run of the installed launcher to its end, with what it wrote to its log this time (when its
  // log is a file) followed by its standard error, and the requests the sample origin answered
  // meanwhile. A run still going after `patience` has hung: the test fails with its stacks.
  struct Run {
    int status = -1;
    std::string log;
    std::string err;
    std::vector<std::string> requests;
  };
  Run run(std::vector<std::string> extra = {},
          std::chrono::seconds patience = std::chrono::seconds(600)) {
    return run(std::move(extra), std::string(), patience);
  }
  // The same against `origin` (the sample origin when empty).
  Run run(std::vector<std::string> extra, std::string origin,
          std::chrono::seconds patience = std::chrono::seconds(600)) {
    const auto logged = [&] {
      return std::filesystem::is_regular_file(log_file()) ? launcher_log() : std::string();
    };
    const auto before = logged().size();
    const auto asked = origin_.requests().size();
    auto [program, all] = command(arguments(std::move(extra), std::move(origin)));
    const auto done = run_program(program, all, run_environment(), patience);
    const std::string after = logged();
    const auto requests = origin_.requests();
    return {done.status,
            (after.size() > before ? after.substr(before) : "") + done.err,
            done.err,
            {requests.begin() + static_cast<std::ptrdiff_t>(std::min(asked, requests.size())),
             requests.end()}};
  }

  // Starts the installed launcher in the background with `extra` arguments, its window on the X
  // server; `launcher_` holds the one started last.
  LauncherProcess& start(std::vector<std::string> extra = {}, std::string origin = {}) {
    auto [program, all] = command(arguments(std::move(extra), std::move(origin)));
    launcher_.emplace(*x_, program, all, environment(), log_file());
    return *launcher_;
  }

  InstalledLauncherSetup setup_;
  TempDir dir_;
  TempDir home_;  // the player's HOME, outside the install
  SampleOrigin origin_{HM_PUBLISH, HM_SAMPLE_GAME};
  std::filesystem::path root_folder_;  // what --install-root names
  hm_update::InstallLayout layout_;
  const std::map<std::string, std::string> release_;  // the sample release's files
  std::optional<LauncherProcess> launcher_;
};

}  // namespace hm_testing
