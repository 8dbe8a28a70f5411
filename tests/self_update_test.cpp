// The launcher replacing itself through a real origin: nginx over HTTPS serves a release whose
// launcher is another build of the same program; the installed launcher downloads the bootstrap,
// swaps the bundles, relaunches the new one, and that one starts the game. A relaunched launcher
// that the release still finds out of date stops there instead of replacing itself again.
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "launcher/command_line.hpp"
#include "support/installed_launcher.hpp"
#include "support/launcher_bundle.hpp"
#include "support/launcher_process.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "support/zip_writer.hpp"
#include "window/screen.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;

// The built launcher as a bundle, with `stamp` appended to its executable: the same program,
// other bytes, so another digest.
fs::path make_bundle(const fs::path& folder, const std::string& stamp) {
  return hm_testing::make_bundle(folder, HM_LAUNCHER, stamp);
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

// The names of the scratch folders of self-updates in `root`.
std::vector<std::string> scratch_folders(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".hollowmere-update-")) names.push_back(name);
  }
  return names;
}

// The id of a process that has ended and been reaped, so that no process has it now.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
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
class SelfUpdate : public hm_testing::InstalledLauncherTest {
 protected:
  SelfUpdate()
      : InstalledLauncherTest(
            {.program = std::nullopt, .install_root = "install", .files = 6, .publish = false}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstalledLauncherTest::SetUp());
    ASSERT_TRUE(origin_.publish(release_, "2026.09.18.1", "stable", new_bundle_));
    install_bundle(old_bundle_);
  }

  // Serves `entries` as the release's bootstrap in place of the honest one, as a bad or
  // compromised publish would: the blob under its own digest, and the channel pointer and the
  // release naming that digest and size. Returns where the launcher stages it.
  fs::path serve_bootstrap(const std::vector<hm_testing::ZipEntry>& entries) {
    const fs::path zip = dir_ / "hostile.zip";
    hm_testing::write_zip(zip, entries);
    const std::string bytes = read_file(zip);
    const std::string digest = hm_wire::Digest::of_bytes(bytes).to_string();
    hm_testing::write_file(origin_.served() / "blob" / digest, bytes);
    for (const fs::path& document : {origin_.served() / "channel/stable/macos-arm64.json",
                                     origin_.served() / "release/macos-arm64/2026.09.18.1.json"}) {
      auto json = nlohmann::ordered_json::parse(read_file(document));
      json["bootstrap"]["sha256"] = digest;
      json["bootstrap"]["size"] = bytes.size();
      hm_testing::write_file(document, json.dump(2) + "\n");
    }
    return root_ / "Hollowmere/.staging" / digest;
  }

  // The new bundle's entries as the publishing tool zips them.
  std::vector<hm_testing::ZipEntry> new_bundle_entries() const {
    return hm_testing::entries_of_folder(new_bundle_, "Hollowmere.app");
  }

  // The installed launcher starts: it answers --help with its usage.
  void expect_installed_launcher_starts() {
    const auto help = run_program(executable_, {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out, std::string(hollowmere_launcher::usage()) + "\n");
  }

  // Runs the installed launcher until it shows a failure, then leaves as a player would; the
  // error it logged, and its exit status.
  std::pair<std::string, int> run_until_failure(const std::string& error) {
    hm_testing::LauncherProcess& launcher = start({"--", "game argument"});
    const bool shown = launcher.wait_for_log("ERROR hollowmere_launcher::flow] " + error + "\n");
    const auto geometry = hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();
    if (shown) {
      EXPECT_TRUE(launcher.wait_until_drawn(geometry.button_x, geometry.row_top[0], 3,
                                            geometry.button_height));
    }
    launcher.escape();
    const int status = launcher.wait();
    return {launcher.log(), status};
  }

  const fs::path old_bundle_ = make_bundle(dir_ / "old", "\nbuild stamp: old\n");
  const fs::path new_bundle_ = make_bundle(dir_ / "new", "\nbuild stamp: new\n");
  const fs::path& root_ = root_folder_;
  const fs::path& executable_ = layout_.executable;
  const fs::path logs_ = root() / "logs";
};

TEST_F(SelfUpdate, TheInstalledLauncherReplacesItselfAndTheNewOneStartsTheGame) {
  // Either launcher may take long enough over its first word to show its window, on the
  // suite's X server.
  const auto old_run =
      run_program(executable_, arguments({"--", "after the dashes"}), run_environment());
  EXPECT_EQ(old_run.status, 0) << old_run.err << read_file(logs_ / "hollowmere-launcher.log");

  // The new launcher runs on its own: the game's output says when it has started the game.
  const bool game_started = eventually([&] {
    return read_file(logs_ / "hollowmere.log").find("arg: after the dashes") != std::string::npos;
  });
  ASSERT_TRUE(game_started) << read_file(logs_ / "hollowmere-launcher.log");

  EXPECT_EQ(read_file(executable_), read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher"));
  EXPECT_EQ(read_file(root_ / "Hollowmere.app/Contents/Info.plist"),
            "<plist>\nbuild stamp: new\n</plist>");
  // The new launcher removed the old bundle at its start, and no scratch folder is left.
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
  const fs::path download = dir_ / "Downloads/Hollowmere.app";
  fs::create_directories(download.parent_path());
  fs::rename(root_ / "Hollowmere.app", download);
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "Desktop");
  const std::vector<std::string> environment = run_environment({"HOME=" + home.string()});
  const fs::path log_path = logs_ / "hollowmere-launcher.log";

  const auto placing = run_program(download / "Contents/MacOS/hollowmere-launcher",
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
  const std::string before = read_file(executable_);
  hm_testing::LauncherProcess& launcher = start({"--relaunched", "--", "game argument"});
  const std::string guard = fmt::format(
      "this launcher was started by one that had just replaced it, and the macos-arm64 release "
      "2026.09.18.1 still names a launcher hashing to {} while the one running hashes to {}\n",
      hm_wire::Digest::of_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher")->to_string(),
      hm_wire::Digest::of_file(executable_)->to_string());
  ASSERT_TRUE(launcher.wait_for_log("ERROR hollowmere_launcher::flow] " + guard));
  // The failure is on screen once its "Try again" is drawn.
  const auto geometry = hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();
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

namespace {

// A bootstrap whose launcher hashes right only through a link out of its bundle (or a bundle
// folder that is such a link) is refused before the swap: once unpacked files beside the bundle
// are gone, the link would lead nowhere and no launcher would start.
TEST_F(SelfUpdate, ABootstrapWhoseLauncherIsALinkOutOfTheBundleIsRefusedBeforeTheSwap) {
  const std::string launcher = read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher");
  const struct {
    const char* what;
    std::vector<hm_testing::ZipEntry> entries;
    std::string error;  // after the staged archive's path
  } cases[] = {
      {"the launcher a link",
       {{"Hollowmere.app/", AE_IFDIR, 0755},
        {"Hollowmere.app/Contents/Info.plist", AE_IFREG, 0644, "<plist/>"},
        {"Hollowmere.app/Contents/MacOS/hollowmere-launcher", AE_IFLNK, 0777,
         "../../../payload/hollowmere-launcher"},
        {"payload/hollowmere-launcher", AE_IFREG, 0755, launcher}},
       " holds \"Hollowmere.app/Contents/MacOS/hollowmere-launcher\" as a symbolic link, and the "
       "launcher must be a file in the bundle itself"},
      {"the bundle's Contents a link",
       {{"Hollowmere.app/", AE_IFDIR, 0755},
        {"Hollowmere.app/Contents", AE_IFLNK, 0777, "../payload"},
        {"payload/Info.plist", AE_IFREG, 0644, "<plist/>"},
        {"payload/MacOS/hollowmere-launcher", AE_IFREG, 0755, launcher}},
       " reaches \"Hollowmere.app/Contents/MacOS/hollowmere-launcher\" through the symbolic link "
       "\"Hollowmere.app/Contents\", and the launcher must be a file in the bundle itself"},
  };
  const std::string before = read_file(executable_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path staged = serve_bootstrap(c.entries);
    const auto [log, status] = run_until_failure(staged.string() + c.error);
    EXPECT_EQ(status, 1) << log;
    EXPECT_NE(log.find("ERROR hollowmere_launcher] " + staged.string() + c.error + "\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("has been started"), std::string::npos) << log;
    // The installed bundle is as it was, nothing is parked, nothing unpacked is left.
    EXPECT_TRUE(read_file(executable_) == before);  // bytes of a program: not printed
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(executable_)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "Hollowmere.app.old")));
    EXPECT_FALSE(fs::exists(root_ / "payload"));
    expect_no_scratch_folder(root_);
    expect_installed_launcher_starts();
  }
}

// A bootstrap of a few hundred kilobytes that would unpack to far more than a bundle of the
// release's launcher could hold is refused on its stated sizes, before it is unpacked.
TEST_F(SelfUpdate, ABootstrapThatUnpacksToFarMoreThanItsLauncherIsRefusedBeforeUnpacking) {
  // The bound is the release's launcher 16 times over, 64 MiB at least: the floor for a shipped
  // launcher, the launcher's own share for a sanitizer build's larger one.
  const std::uint64_t launcher = fs::file_size(new_bundle_ / "Contents/MacOS/hollowmere-launcher");
  const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{64} << 20, 16 * launcher);
  auto entries = new_bundle_entries();
  const std::string zeros(bound + (std::uint64_t{8} << 20), '\0');
  entries.push_back({"Hollowmere.app/Contents/Resources/padding", AE_IFREG, 0644, zeros});
  std::uint64_t stated = 0;
  for (const auto& e : entries) stated += e.type == AE_IFREG ? e.data.size() : 0;
  const fs::path staged = serve_bootstrap(entries);
  ASSERT_LT(fs::file_size(origin_.served() / "blob" / staged.filename()) * 10, stated);
  const std::string error = fmt::format(
      "unpacking {}: the archive's entries add up to {} bytes, more than the {} bytes it may "
      "unpack to",
      staged.string(), stated, bound);
  const std::string before = read_file(executable_);
  const auto [log, status] = run_until_failure(error);
  EXPECT_EQ(status, 1) << log;
  EXPECT_NE(log.find("ERROR hollowmere_launcher] " + error + "\n"), std::string::npos) << log;
  EXPECT_TRUE(read_file(executable_) == before);  // bytes of a program: not printed
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere.app.old"));
  expect_no_scratch_folder(root_);
  expect_installed_launcher_starts();
}

// What updates killed part way left beside the bundle (a half-unpacked bundle, the old bundle
// of a swap killed before it was parked) goes at the next start; the scratch folder of an
// update still running stays.
TEST_F(SelfUpdate, TheNextStartRemovesTheScratchFoldersOfKilledUpdates) {
  // The kill came after the swap: the new launcher is in place, the old one in scratch.
  fs::remove_all(root_ / "Hollowmere.app");
  fs::copy(new_bundle_, root_ / "Hollowmere.app", fs::copy_options::recursive);
  const fs::path swapped = root_ / fmt::format(".hollowmere-update-{}", ended_process());
  fs::create_directories(swapped);
  fs::copy(old_bundle_, swapped / "Hollowmere.app", fs::copy_options::recursive);
  const fs::path half = root_ / fmt::format(".hollowmere-update-{}", ended_process());
  hm_testing::write_file(half / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", "#!/bin/");
  fs::create_directories(half / "Hollowmere.app/Contents/Sealed");
  fs::permissions(half / "Hollowmere.app/Contents/Sealed", fs::perms(0555));
  // This test's own process stands for another launcher, busy with its update.
  const fs::path running = root_ / fmt::format(".hollowmere-update-{}", ::getpid());
  fs::create_directories(running / "Hollowmere.app");

  const auto run =
      run_program(executable_, arguments({"--", "after the dashes"}), run_environment());
  EXPECT_EQ(run.status, 0) << run.err << read_file(logs_ / "hollowmere-launcher.log");
  const std::string log = read_file(logs_ / "hollowmere-launcher.log");
  for (const auto& gone : {swapped, half}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_NE(log.find("INFO  hm_update::self_update] " + gone.string() +
                       " was left behind by an update that did not finish, and is removed\n"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(scratch_folders(root_), std::vector<std::string>{running.filename().string()});
  EXPECT_NE(hm_testing::game_output(logs_ / "hollowmere.log", 1).find("arg: after the dashes"),
            std::string::npos);
  EXPECT_TRUE(read_file(executable_) ==
              read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher"));
  expect_installed_launcher_starts();
}

}  // namespace

namespace {

// Gives `path` and everything under it to `user`, links themselves included.
void give_to(const fs::path& path, uid_t user) {
  ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0) << entry.path();
  }
}

// Some bundles ship a read-only folder with files in it. For a player who is not root, the
// update parks the old bundle, and the new launcher takes it away at its start without a word.
TEST_F(SelfUpdate, AnOldBundleWithAReadOnlyFolderGoesAtTheNextStartForAUserWhoIsNotRoot) {
  const fs::path sealed = root_ / "Hollowmere.app/Contents/Resources/Sealed";
  hm_testing::write_file(sealed / "Inner/data", "sealed");
  fs::permissions(sealed / "Inner", fs::perms(0555));
  fs::permissions(sealed, fs::perms(0555));

  // Run as root, the launcher is run as nobody: the install and the origin's authority are made
  // theirs to use.
  std::vector<std::string> as_player;
  if (::geteuid() == 0) {
    constexpr uid_t kNobody = 65534;
    give_to(root_, kNobody);
    for (const fs::path& folder : {dir_.path(), origin_.authority().parent_path().parent_path(),
                                   origin_.authority().parent_path()}) {
      fs::permissions(folder, fs::perms(0755));
    }
    as_player = {"--reuid=65534", "--regid=65534", "--clear-groups", executable_.string()};
  }
  std::vector<std::string> launcher_arguments = arguments({"--", "after the dashes"});
  as_player.insert(as_player.end(), launcher_arguments.begin(), launcher_arguments.end());
  const auto old_run =
      ::geteuid() == 0
          ? run_program("/usr/bin/setpriv", as_player,
                        {origin_.trust(), "DISPLAY=" + x().display()})
          : run_program(executable_, as_player, {origin_.trust(), "DISPLAY=" + x().display()});
  EXPECT_EQ(old_run.status, 0) << old_run.err << read_file(logs_ / "hollowmere-launcher.log");
  const bool game_started = eventually([&] {
    return read_file(logs_ / "hollowmere.log").find("arg: after the dashes") != std::string::npos;
  });
  ASSERT_TRUE(game_started) << read_file(logs_ / "hollowmere-launcher.log");

  const std::string log = read_file(logs_ / "hollowmere-launcher.log");
  EXPECT_NE(log.find("the launcher that replaces this one has been started"), std::string::npos);
  EXPECT_EQ(log.find("is left over from an update"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(root_ / "Hollowmere.app.old"));
  expect_no_scratch_folder(root_);
  EXPECT_TRUE(read_file(executable_) ==
              read_file(new_bundle_ / "Contents/MacOS/hollowmere-launcher"));
  expect_installed_launcher_starts();
}

}  // namespace
