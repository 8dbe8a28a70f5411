// The installed launcher on a machine as players keep them, against the sample release served by
// nginx over HTTPS: releases that cannot be placed there, an apply stopped part way, the game's own
// files in its working folder, a record that cannot be read, a game reached through a link, a
// right install checked again, and a game that has lost its run permission. After each, the
// install the player could play before is still playable and nothing of theirs is gone.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/quoted.hpp"
#include "support/failure_buttons.hpp"
#include "support/file_flag.hpp"
#include "support/installed_launcher.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::FileFlag;
using hm_testing::game_files;
using hm_testing::LauncherProcess;
using hm_testing::make_pipe;
using hm_testing::make_socket;
using hm_testing::read_file;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_testing::XServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kVersion = "2026.09.18.1";
constexpr std::string_view kNext = "2026.09.19.1";

// The launcher in its installed place, and the origin offering the sample release.
class PlayerMachine : public hm_testing::InstalledLauncherTest {
 protected:
  PlayerMachine() : InstalledLauncherTest({.version = std::string(kVersion)}) {}

  // From here on the launcher runs as a player who is not root (the tests run as root): the
  // install, its logs and HOME become that user's, and the origin's authority theirs to read.
  static constexpr uid_t kPlayer = 65534;
  void become_player() {
    ASSERT_EQ(::geteuid(), 0u);
    give_to(dir_.path(), kPlayer);
    give_to(home_.path(), kPlayer);
    for (const fs::path& folder :
         {origin_.authority().parent_path().parent_path(), origin_.authority().parent_path()}) {
      fs::permissions(folder, fs::perms(0755));
    }
    player_ = true;
  }
  static void give_to(const fs::path& path, uid_t user) {
    ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
    }
  }
  std::pair<fs::path, std::vector<std::string>> command(
      std::vector<std::string> launcher_arguments) const override {
    if (!player_) return {layout_.executable, std::move(launcher_arguments)};
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                    layout_.executable.native()};
    all.insert(all.end(), launcher_arguments.begin(), launcher_arguments.end());
    return {"/usr/bin/setpriv", std::move(all)};
  }

  // Installs the sample release with a run to the end, which starts the game once.
  void install() {
    const auto first = run();
    ASSERT_EQ(first.status, 0) << first.log;
    ASSERT_EQ(game_files(root()), release_);
    game_output(++starts_);
  }

  // The served manifest of `version` with `from` replaced by `to`: names no build on disk could
  // hold, served as a hostile or careless publish would.
  void edit_manifest(std::string_view version, std::string_view from, std::string_view to) {
    const fs::path manifest =
        origin_.served() / fmt::format("release/macos-arm64/{}.json", version);
    std::string text = read_file(manifest);
    const auto at = text.find(fmt::format("\"{}\"", from));
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at + 1, from.size(), to);
    write_file(manifest, text);
  }

  // The failed stage's buttons of the launcher started last.
  hm_testing::FailureButtons buttons() { return {*x_, *launcher_}; }

  bool player_ = false;  // runs are kPlayer's
  int starts_ = 0;
};

// A release that cannot be placed on this machine is refused before anything changes: the
// install stays whole and settled, "Play anyway" starts it, and once the channel offers the
// installed release again the next start is a quick one.
TEST_F(PlayerMachine, AReleaseThatCannotBePlacedLeavesTheInstallPlayable) {
  const std::string long_name = std::string(300, 'n') + ".pak";
  const fs::path outside = dir_ / "Documents/Data";
  const struct {
    const char* name;
    std::string version;                                     // each case publishes its own
    std::function<void(BuildFiles&)> change;                 // the next build
    std::function<void()> publish_then;                      // the manifest as served, when odd
    std::function<void(const fs::path& root)> machine;       // the player's doing
    std::function<std::string(const fs::path& root)> error;  // the failure shown
  } cases[] = {
      {"a data folder moved away and linked", "2026.09.19.1",
       [](BuildFiles& b) { b["Game/Data/level-0/chunk-0000.pak"] = "changed"; }, nullptr,
       [&](const fs::path& root) {
         fs::create_directories(outside.parent_path());
         fs::rename(root / "Game/Data", outside);
         fs::create_directory_symlink(outside, root / "Game/Data");
       },
       [](const fs::path& root) {
         return fmt::format("{} resolves outside {}",
                            (root / "Game/Data/level-0/chunk-0000.pak").native(), root.native());
       }},
      {"a name longer than the disk takes", "2026.09.19.2",
       [](BuildFiles& b) { b["Game/Data/long.pak"] = "long"; },
       [&] { edit_manifest("2026.09.19.2", "Game/Data/long.pak", "Game/Data/" + long_name); },
       nullptr,
       [&](const fs::path& root) {
         return fmt::format(
             "the release names Game/Data/{}, whose name {} is longer than the 255 bytes a name "
             "may have in {}",
             long_name, long_name, root.native());
       }},
      {"a file that is also a folder", "2026.09.19.3",
       [](BuildFiles& b) { b["Game/readme.txz/inside.txt"] = "inside"; },
       [this] {
         edit_manifest("2026.09.19.3", "Game/readme.txz/inside.txt", "Game/readme.txt/inside.txt");
       },
       nullptr,
       [](const fs::path&) {
         return std::string(
             "the release names Game/readme.txt both as a file and as the folder of "
             "Game/readme.txt/inside.txt");
       }},
      {"a folder of the player's where the release puts a file", "2026.09.19.4",
       [](BuildFiles& b) { b["Game/Mods"] = "a file now"; }, nullptr,
       [](const fs::path& root) { write_file(root / "Game/Mods/mine.txt", "the player's"); },
       [](const fs::path& root) {
         return fmt::format(
             "{} is a folder where the release puts a file, and the launcher may not remove {} "
             "in it",
             (root / "Game/Mods").native(), (root / "Game/Mods/mine.txt").native());
       }},
  };
  ASSERT_NO_FATAL_FAILURE(install());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.machine) c.machine(root());
    BuildFiles next = release_;
    c.change(next);
    ASSERT_TRUE(origin_.publish(next, c.version));
    if (c.publish_then) {
      ASSERT_NO_FATAL_FAILURE(c.publish_then());
    }
    const auto install_before = snapshot(root() / "Game");
    const auto outside_before =
        fs::exists(outside) ? snapshot(outside) : decltype(snapshot(outside)){};

    LauncherProcess& launcher = start({"--", "as it stands"});
    ASSERT_TRUE(launcher.wait_for_log(
        fmt::format("ERROR hollowmere_launcher::flow] {}\n", c.error(root()))));
    // Nothing was changed, so the install may be started as it stands.
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    EXPECT_EQ(snapshot(root() / "Game"), install_before);
    ASSERT_TRUE(buttons().choose(1, "Play anyway"));
    EXPECT_EQ(launcher.wait(), 0) << launcher.log();
    EXPECT_THAT(game_output(++starts_), HasSubstr("arg: as it stands\n"));
    if (fs::exists(outside)) {
      EXPECT_EQ(snapshot(outside), outside_before);
    }

    // The channel back on the installed release: a quick start, as before the failed update.
    ASSERT_TRUE(origin_.publish(release_, kVersion));
    const auto back = run();
    EXPECT_EQ(back.status, 0) << back.log;
    EXPECT_THAT(back.log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the install is "
                                                "{}, which is what the stable channel offers; "
                                                "starting it\n",
                                                kVersion)));
    game_output(++starts_);

    // The player's own things are as they left them; then the next case starts from a plain
    // install again.
    if (fs::is_symlink(root() / "Game/Data")) {
      fs::remove(root() / "Game/Data");
      fs::rename(outside, root() / "Game/Data");
    }
    fs::remove_all(root() / "Game/Mods");
  }
}

// A file or folder the player locked (chattr here, the Finder's "Locked" on a Mac), which the
// release would replace, remove or put a file in, is found before anything changes: the text
// names it, the install stays whole and "Play anyway" starts it; unlocked, the next run installs
// the release whole. Nothing outside the data root changes.
TEST_F(PlayerMachine, ALockedFileInTheWayIsFoundBeforeAnythingChanges) {
  {
    write_file(dir_ / "probe", "");
    FileFlag probe(dir_ / "probe", 'i');
    if (!probe.on()) GTEST_SKIP() << "this file system takes no chattr +i: " << probe.refusal();
  }
  fs::remove(dir_ / "probe");
  const struct {
    const char* name;
    std::string version;
    std::function<void(BuildFiles&)> change;
    const char* locked;  // under the data root
    char flag;
    std::string error;  // {root} stands for the data root
  } cases[] = {
      {"an immutable file the release replaces", "2026.09.19.1",
       [](BuildFiles& b) { b["Game/readme.txt"] = "the next readme"; }, "Game/readme.txt", 'i',
       "{root}/Game/readme.txt is locked (immutable), so the launcher cannot replace it"},
      {"an append-only file the release replaces", "2026.09.19.2",
       [](BuildFiles& b) { b["Game/Data/level-0/chunk-0000.pak"] = "changed"; },
       "Game/Data/level-0/chunk-0000.pak", 'a',
       "{root}/Game/Data/level-0/chunk-0000.pak is locked (append-only), so the launcher cannot "
       "replace it"},
      {"an immutable folder the release puts a file in", "2026.09.19.3",
       [](BuildFiles& b) { b["Game/Data/level-0/new.pak"] = "new"; }, "Game/Data/level-0", 'i',
       "{root}/Game/Data/level-0 is locked (immutable), so the launcher cannot put "
       "{root}/Game/Data/level-0/new.pak in it"},
      {"an immutable file the release removes", "2026.09.19.4",
       [](BuildFiles& b) { b.erase("Game/readme.txt"); }, "Game/readme.txt", 'i',
       "{root}/Game/readme.txt is locked (immutable), so the launcher cannot remove it"},
  };
  ASSERT_NO_FATAL_FAILURE(install());
  // Everything in the scratch folder but the launcher's and the game's logs.
  const auto everything = [&] {
    auto entries = snapshot(dir_.path());
    const std::string logs = root().lexically_relative(dir_.path()).generic_string() + "/logs";
    std::erase_if(entries, [&](const auto& entry) { return entry.first.starts_with(logs); });
    return entries;
  };
  BuildFiles installed = release_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildFiles next = installed;
    c.change(next);
    ASSERT_TRUE(origin_.publish(next, c.version));
    std::string error = c.error;
    for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
      error.replace(at, 6, root().native());
    }
    FileFlag flag(root() / c.locked, c.flag);
    ASSERT_TRUE(flag.on()) << flag.refusal();
    const auto before = everything();

    LauncherProcess& launcher = start({"--", "as it stands"});
    ASSERT_TRUE(launcher.wait_for_log(fmt::format("ERROR hollowmere_launcher::flow] {}\n", error)));
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    EXPECT_EQ(everything(), before);
    ASSERT_TRUE(buttons().choose(1, "Play anyway"));
    EXPECT_EQ(launcher.wait(), 0) << launcher.log();
    EXPECT_THAT(game_output(++starts_), HasSubstr("arg: as it stands\n"));
    EXPECT_EQ(everything(), before);

    flag.clear();
    const auto done = run();
    EXPECT_EQ(done.status, 0) << done.log;
    EXPECT_EQ(game_files(root()), next);
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    game_output(++starts_);
    installed = std::move(next);
  }
}

// An apply stopped part way leaves an install that may not be started as it stands: only
// "Try again" is offered, and it finishes the update.
TEST_F(PlayerMachine, AnApplyStoppedPartWayOffersOnlyTryAgain) {
  ASSERT_NO_FATAL_FAILURE(install());
  BuildFiles next = release_;
  next["Game/Data/level-0/chunk-0000.pak"] = "changed";
  next["Game/readme.txt"] = "the next readme";
  ASSERT_TRUE(origin_.publish(next, kNext));
  // A blob in staging that the disk will not let go of, which only placing meets: the checks
  // before it look at the install, not at the launcher's own staging. The readme is placed after
  // the data file, so the install is left part old, part new.
  const fs::path blob =
      root() / ".staging" / hm_wire::Digest::of_bytes(next["Game/readme.txt"]).to_string();
  write_file(blob, next["Game/readme.txt"]);
  std::optional<FileFlag> stuck(std::in_place, blob, 'i');
  if (!stuck->on()) GTEST_SKIP() << "this file system takes no chattr +i: " << stuck->refusal();

  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format("ERROR hollowmere_launcher::flow] moving {}/.staging/", root().native())));
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format(" to {}: Operation not permitted\n", (root() / "Game/readme.txt").native())));
  ASSERT_TRUE(buttons().wait_for(0));
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
  EXPECT_EQ(read_file(root() / "Game/Data/level-0/chunk-0000.pak"), "changed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(buttons().drawn(1)) << "Play anyway is offered for an install left part way";

  stuck.reset();
  ASSERT_TRUE(buttons().choose(0, "Try again"));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  EXPECT_EQ(game_files(root()), next);
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  game_output(++starts_);
}

// The game keeps its saves and settings in its working folder, the data root: a verifying run,
// asked for or after an interrupted update, removes strays only inside the release's folders.
TEST_F(PlayerMachine, VerifyingKeepsTheGamesOwnFilesInTheDataRoot) {
  ASSERT_NO_FATAL_FAILURE(install());
  const BuildFiles own = {{"saves/slot1.sav", "a saved game"}, {"settings.ini", "volume=7"}};
  for (const auto& [path, content] : own) write_file(root() / path, content);

  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "after an interrupted update" : "--verify");
    write_file(root() / "Game/Data/stray.pak", "left by an old release");
    if (interrupted) {
      ASSERT_TRUE(hm_update::Pending::write(hm_core::Version::parse(kVersion).value(), layout_));
    }
    const auto checked =
        run(interrupted ? std::vector<std::string>{} : std::vector<std::string>{"--verify"});
    EXPECT_EQ(checked.status, 0) << checked.log;
    EXPECT_THAT(checked.log, HasSubstr("INFO  hollowmere_launcher::flow] removing "
                                       "Game/Data/stray.pak\n"));
    EXPECT_THAT(checked.log, HasSubstr("INFO  hm_update::difference] leaving alone what no release "
                                       "uses: saves/slot1.sav, settings.ini\n"));
    BuildFiles expected = release_;
    expected.insert(own.begin(), own.end());
    EXPECT_EQ(game_files(root()), expected);
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    game_output(++starts_);
  }

  // A right install checked again is left as it is, its record included.
  const std::string record = read_file(root() / "install.json");
  const auto again = run({"--verify"});
  EXPECT_EQ(again.status, 0) << again.log;
  EXPECT_THAT(again.log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the macos-arm64 "
                                               "release {} is already what is installed\n",
                                               kVersion)));
  EXPECT_EQ(read_file(root() / "install.json"), record);
  game_output(++starts_);
}

// A name on the player's disk is shown as it stands in the log, but a line break or another
// control in it is escaped: a stray cannot split its line and write one that looks like the
// launcher's own.
TEST_F(PlayerMachine, ANameOnTheDiskCannotForgeALogLine) {
  ASSERT_NO_FATAL_FAILURE(install());
  const std::string forged = "a\n[2026-09-18T12:00:00Z ERROR hollowmere_launcher] forged\x1b[2K";
  const fs::path odd = root() / "Game/Data" / forged;
  write_file(odd, "a stray no release could name");
  write_file(root() / "Game/Data/stray.pak", "left by an old release");
  const auto before = read_file(log_file()).size();

  const auto checked = run({"--verify"});

  EXPECT_EQ(checked.status, 0) << checked.log;
  const std::string log = read_file(log_file()).substr(before);
  const std::string shown = hm_core::escape_controls(odd.native());
  EXPECT_EQ(shown, (root() / "Game/Data").native() +
                       R"(/a\n[2026-09-18T12:00:00Z ERROR hollowmere_launcher] forged\u{1b}[2K)");
  EXPECT_THAT(log,
              HasSubstr(fmt::format(
                  "WARN  hm_update::difference] {} cannot be named in a manifest: {} is no "
                  "path inside the install: it holds a colon, which names a drive or a stream on "
                  "Windows; it is left alone\n",
                  shown, hm_core::quoted("Game/Data/" + forged))));
  EXPECT_THAT(log, HasSubstr("INFO  hollowmere_launcher::flow] removing Game/Data/stray.pak\n"));
  // Every line is one of the launcher's records, and the forged one is not among them.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1, ++lines) {
    EXPECT_TRUE(log.compare(at, 1, "[") == 0 && log.compare(at, 22, "[2026-09-18T12:00:00Z ") != 0)
        << log.substr(at, log.find('\n', at) - at);
  }
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(log.back(), '\n');
  EXPECT_TRUE(fs::exists(odd));  // not the launcher's to take away
  EXPECT_FALSE(fs::exists(root() / "Game/Data/stray.pak"));
  game_output(++starts_);
}

// A clock set far from today, on purpose or by a flat battery, stamps the log and the record with
// its own date: past 2262, where a count of nanoseconds runs out, and before 1970 alike. The wall
// clock is held still for the launcher alone, so every stamp is known; the origin is plain http,
// since no certificate is valid at those dates.
TEST_F(PlayerMachine, TheLogAndTheRecordCarryTheClocksOwnDate) {
  ASSERT_NO_FATAL_FAILURE(install());
  hm_testing::TestOrigin plain;
  plain.serve_folder(origin_.served());
  // A sanitized launcher would refuse a library loaded ahead of its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = fmt::format("ASAN_OPTIONS={}{}verify_asan_link_order=0",
                                               asan ? asan : "", asan && *asan ? ":" : "");

  using std::chrono::sys_days;
  using std::chrono::year;
  using namespace std::chrono_literals;
  const struct {
    std::chrono::sys_seconds clock;
    const char* stamp;
  } cases[] = {
      {sys_days{year{1960} / 1 / 1}, "1960-01-01T00:00:00Z"},
      {sys_days{year{2262} / 4 / 12}, "2262-04-12T00:00:00Z"},
      {sys_days{year{2300} / 1 / 1} + 12h + 34min + 56s, "2300-01-01T12:34:56Z"},
      {sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    fs::remove(root() / "install.json");  // the run checks every file and writes the record anew
    const auto before = read_file(log_file()).size();

    const auto done = hm_testing::run_program(
        layout_.executable, arguments({}, plain.url()),
        {"DISPLAY=" + x_->display(), std::string("LD_PRELOAD=") + HM_FIXED_CLOCK_LIBRARY,
         fmt::format("HM_FIXED_CLOCK={}", c.clock.time_since_epoch().count()), asan_options});

    EXPECT_EQ(done.status, 0) << done.err;
    const std::string log = read_file(log_file()).substr(before);
    const std::string start = fmt::format("[{} ", c.stamp);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1, ++lines) {
      EXPECT_EQ(log.compare(at, start.size(), start), 0) << log.substr(at, log.find('\n', at) - at);
    }
    EXPECT_GT(lines, 3u) << log;
    EXPECT_THAT(read_file(root() / "install.json"),
                HasSubstr(fmt::format("\n  \"installed\": \"{}\",\n", c.stamp)));
    const auto record = hm_update::Installed::read(layout_);
    ASSERT_TRUE(record && *record) << (record ? "" : record.error().to_string());
    EXPECT_EQ((*record)->installed.to_string(), c.stamp);
    game_output(++starts_);
  }
}

// The bytes a plan fetching `paths` of `files` downloads: each content once.
std::uint64_t bytes_of(const BuildFiles& files, const std::vector<std::string>& paths) {
  std::set<std::string> contents;
  std::uint64_t bytes = 0;
  for (const auto& path : paths) {
    if (contents.insert(files.at(path)).second) bytes += files.at(path).size();
  }
  return bytes;
}

// A player's data root may hold files they cannot read, made by another user (root among them).
// After an interrupted update the verifying run opens only what the release names: a save stays
// and a stray in the release's folders goes, neither read, and a folder of the game's that cannot
// even be listed is left alone; a release file that cannot be read is fetched again and renamed
// over. Where even that is refused, only "Try again" is offered, and it finishes the update once
// the player may write there.
TEST_F(PlayerMachine, FilesThePlayerCannotReadAreOpenedOnlyWhereTheReleaseNamesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "files the player cannot read are made by root";
  ASSERT_NO_FATAL_FAILURE(install());
  const struct {
    std::string path;
    std::string content;
  } roots[] = {
      {"Saves/slot.sav", "a saved game"},
      {"Game/Data/stray.tmp", "left by another user"},
      {"Game/Data/level-0/chunk-0000.pak", release_.at("Game/Data/level-0/chunk-0000.pak")},
      {"Game/Data/level-1/chunk-0001.pak", release_.at("Game/Data/level-1/chunk-0001.pak")}};
  for (const auto& file : roots) write_file(root() / file.path, file.content);
  ASSERT_TRUE(hm_update::Pending::write(hm_core::Version::parse(kVersion).value(), layout_));
  ASSERT_NO_FATAL_FAILURE(become_player());
  for (const auto& file : roots) {
    ASSERT_EQ(::chown((root() / file.path).c_str(), 0, 0), 0);
    fs::permissions(root() / file.path, fs::perms(0600));
  }
  // The folder of the second release file is root's too: it cannot be replaced there.
  const fs::path sealed = root() / "Game/Data/level-1";
  ASSERT_EQ(::chown(sealed.c_str(), 0, 0), 0);
  // And a folder of the game's own that the player cannot even list.
  const fs::path settings = root() / "Settings";
  write_file(settings / "graphics.ini", "quality=high");
  ASSERT_EQ(::chown(settings.c_str(), 0, 0), 0);
  fs::permissions(settings, fs::perms(0700));
  const fs::path replaced = root() / "Game/Data/level-0/chunk-0000.pak";
  const fs::path stuck = sealed / "chunk-0001.pak";
  const auto owner = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  };

  LauncherProcess& launcher = start();
  for (const fs::path& unreadable : {replaced, stuck}) {
    ASSERT_TRUE(launcher.wait_for_log(fmt::format(
        "WARN  hm_update::difference] opening {}: Permission denied; it is fetched again\n",
        unreadable.native())));
  }
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format("WARN  hm_update::difference] reading {}: Permission denied; it is left alone\n",
                  settings.native())));
  ASSERT_TRUE(launcher.wait_for_log(
      "INFO  hm_update::difference] leaving alone what no release uses: Saves/slot.sav\n"));
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "INFO  hollowmere_launcher::flow] 2 to fetch ({} bytes), 1 to remove, {} already right, "
      "launcher unchanged\n",
      bytes_of(release_, {"Game/Data/level-0/chunk-0000.pak", "Game/Data/level-1/chunk-0001.pak"}),
      release_.size() - 2)));
  ASSERT_TRUE(
      launcher.wait_for_log("INFO  hollowmere_launcher::flow] removing Game/Data/stray.tmp\n"));
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "ERROR hollowmere_launcher::flow] moving {}/.staging/{} to {}: Permission denied\n",
      root().native(),
      hm_wire::Digest::of_bytes(release_.at("Game/Data/level-1/chunk-0001.pak")).to_string(),
      stuck.native())));
  ASSERT_TRUE(buttons().wait_for(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(buttons().drawn(1)) << "Play anyway is offered for an install left part way";
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
  EXPECT_FALSE(fs::exists(root() / "Game/Data/stray.tmp"));
  EXPECT_EQ(read_file(replaced), release_.at("Game/Data/level-0/chunk-0000.pak"));
  EXPECT_EQ(owner(replaced), kPlayer);
  EXPECT_EQ(owner(stuck), 0u);

  // The player gets the folder back; the file in it is still root's, and unreadable.
  ASSERT_EQ(::chown(sealed.c_str(), kPlayer, kPlayer), 0);
  ASSERT_TRUE(buttons().choose(0, "Try again"));
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "INFO  hollowmere_launcher::flow] 1 to fetch ({} bytes), 0 to remove, {} already right, "
      "launcher unchanged\n",
      release_.at("Game/Data/level-1/chunk-0001.pak").size(), release_.size() - 1)));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  game_output(++starts_);
  BuildFiles expected = release_;
  expected.emplace("Saves/slot.sav", "a saved game");
  expected.emplace("Settings/graphics.ini", "quality=high");
  EXPECT_EQ(game_files(root()), expected);
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  EXPECT_EQ(owner(stuck), kPlayer);
  const fs::path save = root() / "Saves/slot.sav";
  EXPECT_EQ(owner(save), 0u);
  EXPECT_EQ(fs::status(save).permissions(), fs::perms(0600));
  EXPECT_EQ(owner(settings), 0u);
  EXPECT_EQ(fs::status(settings).permissions(), fs::perms(0700));

  // The next start finds the install whole and starts it at once.
  const auto later = run();
  EXPECT_EQ(later.status, 0) << later.log;
  EXPECT_THAT(later.log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the install is "
                                               "{}, which is what the stable channel offers; "
                                               "starting it\n",
                                               kVersion)));
  game_output(++starts_);
  EXPECT_THAT(snapshot(home_.path()), IsEmpty());
}

// Pipes, sockets and devices are nothing a release puts in place. A verifying run, asked for or
// after an interrupted update, judges them by their type and never opens one (opening a pipe
// waits for a writer): where the release puts a file or a folder, or inside the release's
// folders, they go like any stray, and among the game's own files they stay.
TEST_F(PlayerMachine, VerifyingRemovesSpecialFilesFromTheReleasesPlacesWithoutOpeningThem) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path own_pipe = root() / "Saves/pipe";
  make_pipe(own_pipe);
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "after an interrupted update" : "--verify");
    fs::remove_all(root() / "Game/Data/level-3");
    make_pipe(root() / "Game/Data/level-3");  // where the release has a folder
    fs::remove_all(root() / "Game/Data/level-5");
    make_socket(root() / "Game/Data/level-5");
    make_pipe(root() / "Game/Data/pipe");  // a stray in the release's folders
    fs::remove(root() / "Game/readme.txt");
    make_pipe(root() / "Game/readme.txt");  // where the release has a file
    if (interrupted) {
      ASSERT_TRUE(hm_update::Pending::write(hm_core::Version::parse(kVersion).value(), layout_));
    }
    const auto checked =
        run(interrupted ? std::vector<std::string>{} : std::vector<std::string>{"--verify"});
    EXPECT_EQ(checked.status, 0) << checked.log;
    EXPECT_THAT(checked.log,
                HasSubstr(fmt::format(
                    "INFO  hollowmere_launcher::flow] 3 to fetch ({} bytes), 3 to remove, {} "
                    "already right, launcher unchanged\n",
                    bytes_of(release_, {"Game/Data/level-3/chunk-0003.pak",
                                        "Game/Data/level-5/chunk-0005.pak", "Game/readme.txt"}),
                    release_.size() - 3)));
    EXPECT_THAT(checked.log, HasSubstr("INFO  hollowmere_launcher::flow] removing "
                                       "Game/Data/level-3, Game/Data/level-5, Game/Data/pipe\n"));
    EXPECT_THAT(checked.log, HasSubstr("INFO  hm_update::difference] leaving alone what no "
                                       "release uses: Saves/pipe\n"));
    EXPECT_THAT(checked.log, Not(HasSubstr("WARN ")));
    EXPECT_EQ(game_files(root()), release_);
    EXPECT_TRUE(fs::is_fifo(own_pipe));
    EXPECT_FALSE(fs::exists(root() / "Game/Data/pipe"));
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    game_output(++starts_);
  }

  // The next start finds the install whole and starts it at once.
  const auto later = run();
  EXPECT_EQ(later.status, 0) << later.log;
  EXPECT_THAT(later.log, HasSubstr(fmt::format("INFO  hollowmere_launcher::flow] the install is "
                                               "{}, which is what the stable channel offers; "
                                               "starting it\n",
                                               kVersion)));
  game_output(++starts_);
  EXPECT_TRUE(fs::is_fifo(own_pipe));
  EXPECT_THAT(snapshot(home_.path()), IsEmpty());
}

// A record emptied or garbled by hand is a warning: every file is checked against the release,
// the record is written anew, and the game starts.
TEST_F(PlayerMachine, AnUnreadableRecordIsRewrittenByCheckingEveryFile) {
  ASSERT_NO_FATAL_FAILURE(install());
  const struct {
    const char* name;
    std::string record;
    std::string reason;
  } cases[] = {
      {"emptied", "", "expected a value at line 1 column 1"},
      {"cut short", R"({"schema": 1, "channel": "stable", "platf)",
       "a string is never closed at line 1 column 36"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root() / "install.json", c.record);
    const auto done = run();
    EXPECT_EQ(done.status, 0) << done.log;
    EXPECT_THAT(done.log, HasSubstr(fmt::format("WARN  hollowmere_launcher::flow] reading {}: {}; "
                                                "this install is taken for one with no record, "
                                                "and every file of it is checked\n",
                                                (root() / "install.json").native(), c.reason)));
    EXPECT_THAT(done.log, HasSubstr(fmt::format("0 to fetch (0 bytes), 0 to remove, {} already "
                                                "right, launcher unchanged\n",
                                                release_.size())));
    const auto record = hm_update::Installed::read(layout_);
    ASSERT_TRUE(record && *record) << (record ? "" : record.error().to_string());
    EXPECT_EQ((*record)->version.to_string(), kVersion);
    game_output(++starts_);
  }
}

// What a player or another program may leave where a file belongs.
enum class Special { pipe, socket };

// Puts a named pipe, or a socket's name, at `path` in place of whatever was there.
void make_special(const fs::path& path, Special kind) {
  fs::remove(path);
  if (kind == Special::pipe) {
    make_pipe(path);
  } else {
    make_socket(path);
  }
}

// The log's warnings and errors, each a whole line without its time.
std::vector<std::string> warnings_and_errors(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (const auto level = line.find("Z "); line.starts_with('[') && level != line.npos) {
      const auto rest = line.substr(level + 2);
      if (rest.starts_with("WARN ") || rest.starts_with("ERROR ")) lines.emplace_back(rest);
    }
    at = end;
  }
  return lines;
}

// A pipe or a socket where one of the launcher's own files goes never holds the launcher up: a
// record that is no file is a record that cannot be read, and checking every file writes it anew;
// a lock or a log that is no file is said to be one, and the run goes on without it; the game's
// output that is no file fails the start in the window until it is gone. Then a later run is a
// quick start, with nothing to say.
TEST_F(PlayerMachine, APipeOrASocketAtTheLaunchersOwnFilesNeverHoldsItUp) {
  ASSERT_NO_FATAL_FAILURE(install());
  // What is at the name once the run is over: the record written anew in place of what was
  // there, nothing, the pipe as it was (the launcher never removes it), or the game's output in a
  // new file once the player took the pipe away.
  enum class After { record, gone, kept, output };
  struct Case {
    const char* name;
    fs::path at;
    Special kind;
    bool shown;  // the failure waits in the window for the player; else the run ends by itself
    After after;
    std::vector<std::string> lines;  // whole lines of the log or standard error, without times
  };
  const std::string unreadable =
      "; this install is taken for one with no record, and every file of it is checked\n";
  const std::string all_checked = fmt::format(
      "INFO  hollowmere_launcher::flow] 0 to fetch (0 bytes), 0 to remove, {} already right, "
      "launcher unchanged\n",
      release_.size());
  const std::string quick = fmt::format(
      "INFO  hollowmere_launcher::flow] the install is {}, which is what the stable channel "
      "offers; starting it\n",
      kVersion);
  const Case cases[] = {
      {"a pipe at the install record",
       root() / "install.json",
       Special::pipe,
       false,
       After::record,
       {fmt::format("WARN  hollowmere_launcher::flow] reading {}: not a regular file{}",
                    (root() / "install.json").native(), unreadable),
        all_checked}},
      {"a socket at the install record",
       root() / "install.json",
       Special::socket,
       false,
       After::record,
       {fmt::format("WARN  hollowmere_launcher::flow] reading {}: not a regular file{}",
                    (root() / "install.json").native(), unreadable),
        all_checked}},
      {"a pipe at the pending record",
       root() / "pending.json",
       Special::pipe,
       false,
       After::gone,
       {fmt::format("INFO  hollowmere_launcher::flow] this machine has {}, whole, left part way "
                    "through an update\n",
                    kVersion),
        all_checked}},
      {"a pipe at the lock",
       root() / "logs/hollowmere-launcher.lock",
       Special::pipe,
       false,
       After::kept,
       {fmt::format("WARN  hollowmere_launcher] this launcher goes on without keeping others away "
                    "from {}: opening {}: not a regular file\n",
                    root().native(), (root() / "logs/hollowmere-launcher.lock").native()),
        quick}},
      {"a pipe at the launcher's log",
       log_file(),
       Special::pipe,
       false,
       After::kept,
       {fmt::format("ERROR hollowmere_launcher::logging] opening the log at {}: not a regular "
                    "file; the log is going to stderr, which a windowed build has none of\n",
                    log_file().native()),
        quick}},
      {"a pipe at the game's output",
       root() / "logs/hollowmere.log",
       Special::pipe,
       true,
       After::output,
       {fmt::format("ERROR hollowmere_launcher::flow] opening {}: not a regular file\n",
                    (root() / "logs/hollowmere.log").native())}},
  };
  // Each run is given a minute, far more than any of them takes: one held up fails with its
  // threads' stacks rather than running out the test's time.
  constexpr auto kPatience = std::chrono::seconds(60);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make_special(c.at, c.kind));
    Run done{-1, ""};
    if (!c.shown) {
      done = run({}, kPatience);
    } else {
      LauncherProcess& launcher = start();
      ASSERT_TRUE(launcher.wait_for_log(c.lines.front()));
      // The install as it stands is whole, so both ways on are offered; the pipe is untouched.
      ASSERT_TRUE(buttons().wait_for(0));
      EXPECT_TRUE(buttons().wait_for(1));
      EXPECT_TRUE(fs::is_fifo(c.at));
      // The player takes the pipe away and asks again: the game starts, its output in a new file.
      fs::remove(c.at);
      starts_ = 0;
      ASSERT_TRUE(buttons().choose(0, "Try again"));
      done = {launcher.wait(static_cast<int>(kPatience.count())), launcher.log()};
    }
    EXPECT_EQ(done.status, 0) << done.log;
    for (const auto& line : c.lines) EXPECT_THAT(done.log, HasSubstr(line));
    // And nothing else went wrong on the way.
    std::vector<std::string> expected;
    for (const auto& line : c.lines) {
      if (line.starts_with("WARN ") || line.starts_with("ERROR ")) expected.push_back(line);
    }
    EXPECT_EQ(warnings_and_errors(done.log), expected) << done.log;
    game_output(++starts_);

    switch (c.after) {
      case After::record: {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.at)));
        const auto record = hm_update::Installed::read(layout_);
        ASSERT_TRUE(record && *record) << (record ? "" : record.error().to_string());
        EXPECT_EQ((*record)->version.to_string(), kVersion);
        break;
      }
      case After::gone:
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.at)));
        break;
      case After::kept:
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(c.at)));
        break;
      case After::output:
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.at)));
        break;
    }
    EXPECT_EQ(game_files(root()), release_);
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    EXPECT_FALSE(fs::exists(root() / ".staging"));

    // With the pipe gone, a later run is a quick start that has nothing to warn of.
    if (fs::is_fifo(c.at)) fs::remove(c.at);
    const auto later = run({}, kPatience);
    EXPECT_EQ(later.status, 0) << later.log;
    EXPECT_THAT(later.log, HasSubstr(quick));
    EXPECT_EQ(warnings_and_errors(later.log), std::vector<std::string>{}) << later.log;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(log_file())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / "logs/hollowmere-launcher.lock")));
    game_output(++starts_);
  }
}

// The player made the game a link to a file of their own: an update never changes that file's
// mode through the link, and a verifying run puts the release's game back in its place.
TEST_F(PlayerMachine, TheGamesModeIsNeverSetThroughALink) {
  ASSERT_NO_FATAL_FAILURE(install());
  const fs::path theirs = dir_ / "Documents/my-game";
  fs::create_directories(theirs.parent_path());
  fs::copy_file(root() / "Game/hollowmere", theirs);
  fs::permissions(theirs, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(root() / "Game/hollowmere");
  fs::create_symlink(theirs, root() / "Game/hollowmere");

  BuildFiles next = release_;
  next["Game/readme.txt"] = "the next readme";
  ASSERT_TRUE(origin_.publish(next, kNext));
  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "WARN  hm_update::apply] {} is a symlink, which no release puts there; its mode is left "
      "alone\n",
      (root() / "Game/hollowmere").native())));
  ASSERT_TRUE(launcher.wait_for_log(fmt::format("ERROR hollowmere_launcher::flow] starting {}: ",
                                                (root() / "Game/hollowmere").native())));
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(buttons().wait_for(0));
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1) << launcher.log();

  const auto verified = run({"--verify"});
  EXPECT_EQ(verified.status, 0) << verified.log;
  EXPECT_FALSE(fs::is_symlink(root() / "Game/hollowmere"));
  EXPECT_EQ(game_files(root()), next);
  EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  game_output(++starts_);
}

// With the origin out of reach, a game that has lost its run permission is said to be so, not
// taken for missing files; once the origin is back the run makes it runnable and starts it.
TEST_F(PlayerMachine, AGameThatCannotBeStartedIsSaidToBeSo) {
  ASSERT_NO_FATAL_FAILURE(install());
  fs::permissions(root() / "Game/hollowmere", fs::perms::owner_read | fs::perms::owner_write);
  origin_.stop();
  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "INFO  hollowmere_launcher::flow] this machine has {}, whole but for a game that cannot be "
      "started, settled\n",
      kVersion)));
  ASSERT_TRUE(launcher.wait_for_log(", and the game on this machine cannot be started\n"));
  ASSERT_TRUE(buttons().wait_for(0));
  EXPECT_FALSE(buttons().drawn(1));
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1) << launcher.log();
  EXPECT_THAT(launcher.log(), Not(HasSubstr("missing files its record names")));

  ASSERT_TRUE(origin_.serve());
  const auto back = run();
  EXPECT_EQ(back.status, 0) << back.log;
  EXPECT_EQ(fs::status(root() / "Game/hollowmere").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  game_output(++starts_);
}

}  // namespace
