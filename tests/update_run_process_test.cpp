// The launcher as a player starts it, installed in its place under --install-root, against a
// sample release published with hollowmere-publish and served by nginx over HTTPS: a fresh
// install, a quick start, a repair under --verify, an origin that cannot be reached, updates
// forward and back, and an update left part way finished by checking every file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "core/version.hpp"
#include "support/installed_launcher.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm_testing::BuildFiles;
using hm_testing::game_files;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::RunResult;
using hm_testing::SampleOrigin;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kVersion = "2026.09.18.1";

// The launcher in its installed place, so that it goes straight to the update run, and the
// origin offering the sample release on the stable channel.
class UpdateRunProcess : public hm_testing::InstalledLauncherTest {
 protected:
  UpdateRunProcess()
      : InstalledLauncherTest({.files = 24, .bytes = 4 << 20, .version = std::string(kVersion)}) {}

  RunResult launch(std::vector<std::string> extra, std::string origin = "") {
    return run_program(layout_.executable, arguments(std::move(extra), std::move(origin)),
                       run_environment());
  }

  // The install is exactly `files` as release `version`: contents, modes (only the game is
  // runnable), the folders the files need and no others, the record, and nothing left over.
  void expect_install_is(const BuildFiles& files, std::string_view version) {
    EXPECT_EQ(game_files(root()), files);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::set<std::string> needed = {"logs"};
    for (const auto& [path, content] : files) {
      const auto mode = fs::status(root() / path).permissions() & fs::perms::all;
      EXPECT_EQ(mode, fs::perms(path == SampleOrigin::kGame ? 0755 : 0666 & ~mask)) << path;
      for (auto folder = fs::path(path).parent_path(); !folder.empty();
           folder = folder.parent_path()) {
        needed.insert(folder.generic_string());
      }
    }
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(root());
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_directory()) continue;
      folders.insert(it->path().lexically_relative(root()).generic_string());
      if (it->path().filename() == "logs") it.disable_recursion_pending();
    }
    EXPECT_EQ(folders, needed);
    EXPECT_FALSE(fs::exists(root() / "pending.json"));

    auto record = hm_update::Installed::read(layout_);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->version.to_string(), version);
    EXPECT_EQ((*record)->game.str(), SampleOrigin::kGame);
    std::map<std::string, std::uint64_t> recorded, sizes;
    for (const auto& file : (*record)->files) recorded.emplace(file.path.str(), file.size);
    for (const auto& [path, content] : files) sizes.emplace(path, content.size());
    EXPECT_EQ(recorded, sizes);
  }
};

// The lines one run wrote to the launcher's log, from `offset` on.
std::string since(const std::string& log, std::size_t offset) { return log.substr(offset); }

// The plan line of a run that brings an install of `from` to `to`, trusting the install record:
// a file is fetched unless it is there with the same contents; contents are fetched once.
std::string plan_line(const BuildFiles& from, const BuildFiles& to) {
  std::set<std::string> contents;
  std::size_t fetch = 0, remove = 0;
  std::uint64_t bytes = 0;
  for (const auto& [path, content] : to) {
    const auto there = from.find(path);
    if (there != from.end() && there->second == content) continue;
    ++fetch;
    if (contents.insert(content).second) bytes += content.size();
  }
  for (const auto& [path, content] : from) remove += !to.contains(path);
  return fmt::format(
      "INFO  hollowmere_launcher::flow] {} to fetch ({} bytes), {} to remove, {} already right, "
      "launcher unchanged\n",
      fetch, bytes, remove, to.size() - fetch);
}

TEST_F(UpdateRunProcess, AFreshInstallThenAQuickStartWithoutAWindow) {
  const auto fresh = launch({"--", "--fullscreen", "two words"});
  EXPECT_EQ(fresh.status, 0) << fresh.err << launcher_log();
  EXPECT_EQ(game_files(root()), release_);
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
  EXPECT_EQ(game_files(root()), release_);
  EXPECT_THAT(since(launcher_log(), size),
              HasSubstr(fmt::format("1 to fetch ({} bytes), 0 to remove, {} already right, "
                                    "launcher unchanged\n",
                                    changed.size(), release_.size() - 1)));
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

constexpr std::string_view kSecond = "2026.09.19.1";

TEST_F(UpdateRunProcess, EachRunBringsTheInstallToTheChannelsReleaseForwardAndBack) {
  // The second release: files changed (in size, and in place at the same size), added (in a new
  // folder, and with contents the install already has) and removed (a whole folder among them).
  BuildFiles second = release_;
  second["Game/Data/level-1/chunk-0001.pak"] = std::string(70'000, 'n');
  std::string& in_place = second["Game/Data/level-2/chunk-0002.pak"];
  in_place[in_place.size() / 2] ^= 0x5a;
  second["Game/readme.txt"] = "Hollowmere sample build, the second release\n";
  second["Game/Data/level-8/chunk-0100.pak"] = std::string(30'000, 'a');
  second["Game/Extra/shared.pak"] = release_.at("Game/Data/level-3/chunk-0003.pak");
  std::erase_if(second, [](const auto& file) {
    return file.first.starts_with("Game/Data/level-7/") ||
           file.first == "Game/Data/level-4/chunk-0004.pak";
  });

  ASSERT_EQ(launch({}).status, 0) << launcher_log();
  expect_install_is(release_, kVersion);
  game_output(1);

  struct Step {
    const BuildFiles& from;
    const BuildFiles& to;
    std::string_view version;
    std::string removing;
  };
  int starts = 1;
  for (const Step& step : {
           Step{release_, second, kSecond,
                "removing Game/Data/level-4/chunk-0004.pak, Game/Data/level-7/chunk-0007.pak, "
                "Game/Data/level-7/chunk-0015.pak, Game/Data/level-7/chunk-0023.pak\n"},
           Step{second, release_, kVersion,
                "removing Game/Data/level-8/chunk-0100.pak, Game/Extra/shared.pak\n"},
       }) {
    SCOPED_TRACE(step.version);
    ASSERT_TRUE(origin_.publish(step.to, step.version));
    const auto before = launcher_log().size();
    const auto run = launch({"--", std::string(step.version)});
    EXPECT_EQ(run.status, 0) << run.err << launcher_log();
    expect_install_is(step.to, step.version);
    const std::string log = since(launcher_log(), before);
    EXPECT_THAT(log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the stable channel "
                                           "offers {} for macos-arm64\n",
                                           step.version)));
    EXPECT_THAT(log, HasSubstr(plan_line(step.from, step.to)));
    EXPECT_THAT(log, HasSubstr("INFO  hollowmere_launcher::flow] " + step.removing));
    EXPECT_THAT(game_output(++starts), HasSubstr(fmt::format("arg: {}\n", step.version)));
  }
}

// The window's headline band, 520 x 28 points from (60, 222), in blocks of 4 x 4 points: what
// tells one stage's words from another's.
constexpr hm_testing::XServer::Geometry kHeadline{60, 222, 520, 28};
constexpr std::string_view kBlocks = "-filter box -resize 130x7!";

// Blocks whose colour differs by more than 15 of 255 in some channel (the headline's text is
// dim); every block when the two are not pictures of the same size.
std::size_t differing(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) return a.size() + b.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[i + c]) - int(b[i + c])));
    count += worst > 15;
  }
  return count;
}

TEST_F(UpdateRunProcess, AnUpdateLeftPartWayIsFinishedByCheckingEveryFileWhileVerifyingIsShown) {
  ASSERT_EQ(launch({}).status, 0) << launcher_log();
  game_output(1);
  // What an apply stopped part way leaves: its pending record, a file not replaced yet, and a
  // file the release does not name (removed unread). The one not replaced yet is large and
  // sparse, so that hashing it keeps the plan busy for seconds without taking room on the disk;
  // being of another size, the survey counts it missing.
  ASSERT_TRUE(hm_update::Pending::write(hm_core::Version::parse(kVersion).value(), layout_));
  const fs::path chunk = root() / "Game/Data/level-3/chunk-0003.pak";
  const std::string replaced = read_file(chunk);
  write_file(chunk, "x");
  fs::resize_file(chunk, std::uintmax_t{1} << 30);
  const fs::path stray = root() / "Game/Data/level-5/stray.pak";
  write_file(stray, "x");

  // The screenshot's headline of the verifying stage, and that it can be told from checking's.
  TempDir shots;
  auto headline = [&](const std::string& stage) {
    const fs::path shot = shots / (stage + ".png");
    const auto made = run_program(
        HM_LAUNCHER,
        {"--screenshot", shot.native(), "--at", stage, "--log", (shots / "shot.log").native()},
        {"DISPLAY="});
    EXPECT_EQ(made.status, 0) << read_file(shots / "shot.log");
    const std::string rgb = x().run(fmt::format(
        "convert {} -resize 640x380! -crop {}x{}+{}+{} +repage {} -depth 8 rgb:-", shot.native(),
        kHeadline.width, kHeadline.height, kHeadline.x, kHeadline.y, kBlocks));
    return std::vector<unsigned char>(rgb.begin(), rgb.end());
  };
  const auto verifying = headline("verifying");
  constexpr std::size_t alike = 8;  // of 910 blocks
  ASSERT_GT(differing(headline("checking"), verifying), 3 * alike);

  hm_testing::LauncherProcess& launcher = start();
  const std::string window = launcher.window();
  ASSERT_FALSE(window.empty());
  bool shown = false;
  // Bounded, so that a launcher that never gets there fails here with its log.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!shown && launcher.running() && std::chrono::steady_clock::now() < deadline) {
    const auto seen =
        x().capture(window, {kHeadline.x, kHeadline.y, kHeadline.width, kHeadline.height},
                    std::string(kBlocks));
    // No picture of a window that is going away.
    shown = seen.size() == verifying.size() && differing(seen, verifying) <= alike;
  }
  EXPECT_TRUE(shown) << "the window never showed the verifying stage: " << launcher.log();
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();

  expect_install_is(release_, kVersion);
  const std::string log = launcher.log();
  EXPECT_THAT(log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] this machine has {}, "
                                         "missing files its record names, left part way through "
                                         "an update\n",
                                         kVersion)));
  EXPECT_THAT(log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] 1 to fetch ({} bytes), "
                                         "1 to remove, {} already right, launcher unchanged\n",
                                         replaced.size(), release_.size() - 1)));
  EXPECT_THAT(log,
              HasSubstr("INFO  hollowmere_launcher::flow] removing Game/Data/level-5/stray.pak\n"));
  game_output(2);
}

}  // namespace
