// The launcher as a player starts it, installed in its place under --install-root, against a
// sample release published with hollowmere-publish and served by nginx over HTTPS: a fresh
// install, a quick start, a repair under --verify, and an origin that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm_testing::game_files;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::RunResult;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kVersion = "2026.09.18.1";

class UpdateRunProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A run that has work to do shows its window; no window manager is needed for that.
    x_ = new hm_testing::XServer(false);
    ASSERT_TRUE(x_->ready());
    origin_dir_ = new TempDir;
    const auto started =
        run_program("/bin/bash", {HM_SOURCE_DIR "/scripts/sample-origin", "start", "--dir",
                                  origin_dir_->path().native(), "--files", "24", "--size-mb", "4",
                                  "--publish", HM_PUBLISH, "--game-exe", HM_SAMPLE_GAME});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    std::ifstream env(origin_dir_->path() / "origin.env");
    for (std::string line; std::getline(env, line);) {
      const auto equals = line.find('=');
      if (equals != std::string::npos) env_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    ASSERT_TRUE(env_.contains("HM_ORIGIN") && env_.contains("SSL_CERT_FILE"));
  }
  static void TearDownTestSuite() {
    run_program("/bin/bash", {HM_SOURCE_DIR "/scripts/sample-origin", "stop", "--dir",
                              origin_dir_->path().native()});
    delete origin_dir_;
    delete x_;
  }

  // The launcher in its installed place, so that it goes straight to the update run.
  UpdateRunProcess() {
    fs::create_directories(layout_.executable.parent_path());
    fs::copy_file(HM_LAUNCHER, layout_.executable);
  }

  RunResult launch(std::vector<std::string> arguments, std::string origin = env_["HM_ORIGIN"]) {
    std::vector<std::string> all = {"--install-root", dir_.path().native(), "--origin", origin};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return run_program(layout_.executable, all,
                       {"SSL_CERT_FILE=" + env_["SSL_CERT_FILE"], "DISPLAY=" + x_->display()});
  }

  // The build the release was published from, file by file.
  static std::map<std::string, std::string> build() {
    return game_files(origin_dir_->path() / "build");
  }

  std::string launcher_log() { return read_file(root() / "logs/hollowmere-launcher.log"); }

  // The game's output once it has run `starts` times (it runs on its own, detached).
  std::string game_output(int starts) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = read_file(root() / "logs/hollowmere.log");
      int seen = 0;
      for (std::size_t at = 0; (at = text.find("cwd: ", at)) != std::string::npos; ++at) ++seen;
      if (seen >= starts) return text;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the game did not run " << starts << " times: " << text;
    return text;
  }

  const fs::path& root() const { return layout_.root; }

  static inline hm_testing::XServer* x_ = nullptr;
  static inline TempDir* origin_dir_ = nullptr;
  static inline std::map<std::string, std::string> env_;
  TempDir dir_;
  hm_update::InstallLayout layout_ = hm_update::InstallLayout::bundled(dir_.path(), dir_.path());
};

// The lines one run wrote to the launcher's log, from `offset` on.
std::string since(const std::string& log, std::size_t offset) { return log.substr(offset); }

TEST_F(UpdateRunProcess, AFreshInstallThenAQuickStartWithoutAWindow) {
  const auto fresh = launch({"--", "--fullscreen", "two words"});
  EXPECT_EQ(fresh.status, 0) << fresh.err << launcher_log();
  EXPECT_EQ(game_files(root()), build());
  EXPECT_EQ(game_output(1),
            fmt::format("cwd: {}\narg: --fullscreen\narg: two words\n", root().native()));
  const std::string first = launcher_log();
  EXPECT_THAT(first, HasSubstr(fmt::format(
                         "INFO  hollowmere_launcher::flow] the stable channel offers {} for "
                         "macos-arm64\n",
                         kVersion)));
  EXPECT_THAT(first, HasSubstr("INFO  hollowmere_launcher::flow] this machine has no install\n"));
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  EXPECT_FALSE(fs::exists(root() / ".staging"));

  const auto quick = launch({});
  EXPECT_EQ(quick.status, 0) << quick.err;
  const std::string second = since(launcher_log(), first.size());
  EXPECT_THAT(second, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] this machine has "
                                            "{}, whole, settled\n",
                                            kVersion)));
  EXPECT_THAT(second,
              HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the install is {}, which "
                                    "is what the stable channel offers; starting it\n",
                                    kVersion)));
  // No report was sent, so there was nothing to show.
  EXPECT_THAT(second, Not(HasSubstr("to fetch")));
  EXPECT_THAT(second, Not(HasSubstr("no window")));
  EXPECT_THAT(second, Not(HasSubstr("opening the launcher's window")));
  EXPECT_EQ(game_output(2), fmt::format("cwd: {}\narg: --fullscreen\narg: two words\ncwd: {}\n",
                                        root().native(), root().native()));
}

TEST_F(UpdateRunProcess, VerifyRepairsAFileChangedInPlaceAtTheSameSize) {
  ASSERT_EQ(launch({}).status, 0) << launcher_log();
  const fs::path chunk = root() / "Game/Data/level-3/chunk-0003.pak";
  std::string changed = read_file(chunk);
  ASSERT_FALSE(changed.empty());
  changed[changed.size() / 2] ^= 0x5a;
  write_file(chunk, changed);

  const auto size = launcher_log().size();
  const auto verified = launch({"--verify"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(game_files(root()), build());
  EXPECT_THAT(since(launcher_log(), size),
              HasSubstr(fmt::format("1 to fetch ({} bytes), 0 to remove, {} already right, "
                                    "launcher unchanged\n",
                                    changed.size(), build().size() - 1)));
  game_output(2);
}

TEST_F(UpdateRunProcess, AnUnreachableOriginStartsASettledInstallWithAWarning) {
  ASSERT_EQ(launch({}).status, 0) << launcher_log();
  const auto size = launcher_log().size();
  const std::string nowhere = "https://127.0.0.1:9";
  const auto offline = launch({"--", "offline"}, nowhere);
  EXPECT_EQ(offline.status, 0) << offline.err;
  const std::string log = since(launcher_log(), size);
  EXPECT_THAT(log, HasSubstr(fmt::format("WARN  hollowmere_launcher::flow] {} was not reached: "
                                         "GET /channel/stable/macos-arm64.json after 4 attempts: ",
                                         nowhere)));
  EXPECT_THAT(log, HasSubstr("INFO  hollowmere_launcher::flow] no release was offered and the "
                             "install is whole; starting it\n"));
  EXPECT_THAT(game_output(2), HasSubstr("arg: offline\n"));
}

}  // namespace
