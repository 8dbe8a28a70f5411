/*
 * Runs place_launcher on real bundles in a temporary folder, with HOME pointed at a made-up home,
 * and checks what it returns, leaves on disk and logs. The bundle's launcher is a shell script
 * that writes its own path and arguments into a fifo, so a test can read what the installed copy
 * was really started with. A test where a copy starts has to read that fifo once per start, and a
 * test where none starts must not read it. Moves between volumes and failing copies are played by
 * a file service swapped in for the test's scope.
 */
#include "launcher/place_launcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace hollowmere_launcher {
namespace {

namespace fs = std::filesystem;
using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Spelled out again rather than shared with the launcher, so a changed target name fails the tests
// that compare log records.
constexpr const char* kTarget = "hollowmere_launcher";
constexpr const char* kSteps = "hollowmere_launcher::install_self";

// HOME set to a folder, or unset, for one test.
class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<fs::path>& home) {
    // Copied into a string before HOME is changed, since setenv and unsetenv may invalidate the
    // pointer getenv gave.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

// A player's machine: a downloaded bundle whose launcher tells, through a fifo, the arguments it
// was started with; the install layout under one root; a home with a desktop.
struct PlacingTest : ::testing::Test {
  PlacingTest()
      : layout(hm_update::InstallLayout::bundled(dir / "Applications", dir / "Applications")),
        download(dir / "Downloads/Hollowmere.app"),
        running(download / "Contents/MacOS/hollowmere-launcher"),
        home(dir / "home") {
    fs::create_directories(home / "Desktop");
    // Opening a fifo blocks until the other end is opened too: the script waits for
    // started_with(), and started_with() waits for the script. Neither needs a sleep or a retry,
    // whichever comes first.
    EXPECT_EQ(::mkfifo((dir / "told").c_str(), 0600), 0);
    write_file(running,
               "#!/bin/sh\nprintf '[%s]' \"$0\" \"$@\" > '" + (dir / "told").string() + "'\n");
    // The installed copy is started as a program, so the script needs its execute bits; the
    // copying test checks that they survive.
    fs::permissions(running, fs::perms(0755));
    write_file(download / "Contents/Info.plist", "<plist/>");
    // The link's target is relative, so it still resolves after the bundle has moved. Tests read
    // its text back as "MacOS", which fails if a copy follows the link and makes a real folder
    // instead.
    fs::create_directory_symlink("MacOS", download / "Contents/Current");
  }
  // What the installed copy was started with (waits for it to say).
  std::string started_with() { return read_file(dir / "told"); }

  // Stays the first member: members are initialised in the order they are declared, and the layout
  // and the paths below are built from it.
  TempDir dir;
  hm_update::InstallLayout layout;
  fs::path download, running, home;
  // Ends with "--" and a word after it, to show where "--placed" goes: it has to come before the
  // "--", as options are no longer read after it.
  const std::vector<std::string> handover = {"--channel", "test", "--", "-x"};
};

TEST_F(PlacingTest, MovesTheBundleInLinksItFromTheDesktopAndStartsTheInstalledCopy) {
  ScopedHome scoped(home);
  LogCapture log;
  auto placed = place_launcher(layout, running, false, handover);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*placed, Placed::handed_over);
  // printf repeats its format for each argument, so every word arrives in its own brackets. The
  // first is the script's $0, which proves that the copy in Applications was started and not the
  // download.
  EXPECT_EQ(started_with(),
            "[" + layout.executable.string() + "][--channel][test][--placed][--][-x]");

  const fs::path installed = *layout.bundle;
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(read_file(installed / "Contents/Info.plist"), "<plist/>");
  EXPECT_EQ(fs::read_symlink(installed / "Contents/Current"), "MacOS");
  EXPECT_EQ(fs::read_symlink(home / "Desktop/Hollowmere.app"), installed);
  // ElementsAre takes exactly these records in this order, so an extra warning, such as one about
  // the desktop link, would fail here too.
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::info, kSteps,
                                    "installed " + download.string() + " to " + installed.string()},
                          LogRecord{Level::info, kSteps,
                                    (home / "Desktop/Hollowmere.app").string() + " points at " +
                                        installed.string()},
                          LogRecord{Level::info, kTarget,
                                    "the installed launcher has been started, and this one is "
                                    "finished"}));
}

TEST_F(PlacingTest, ALauncherOutsideABundleOrAlreadyInstalledGoesOn) {
  ScopedHome scoped(home);
  // Installed already, and reached through a link.
  write_file(layout.executable, "installed");
  // Gives the installed launcher a second path, Linked/Hollowmere.app/..., which equals the
  // layout's only once links are resolved. Comparing the paths as text would take it for a copy
  // still to be installed.
  fs::create_directory_symlink(dir / "Applications", dir / "Linked");
  struct Case {
    fs::path executable;
    std::vector<LogRecord> logged;
  };
  // The first three paths are never created here, so they have to be turned down by their shape
  // alone. The last one is the installed copy and goes on without logging anything.
  const Case cases[] = {
      {dir / "plain/hollowmere-launcher",
       {{Level::info, kTarget,
         (dir / "plain/hollowmere-launcher").string() +
             " is not inside an application bundle, so this run goes on from where it is rather "
             "than installing itself"}}},
      // A bundle-like path whose folder is not a ".app", and one with too few ancestors.
      {dir / "Tools.bundle/Contents/MacOS/hollowmere-launcher",
       {{Level::info, kTarget,
         (dir / "Tools.bundle/Contents/MacOS/hollowmere-launcher").string() +
             " is not inside an application bundle, so this run goes on from where it is rather "
             "than installing itself"}}},
      {"/hollowmere-launcher",
       {{Level::info, kTarget,
         "/hollowmere-launcher is not inside an application bundle, so this run goes on from "
         "where it is rather than installing itself"}}},
      {dir / "Linked/Hollowmere.app/Contents/MacOS/hollowmere-launcher", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    LogCapture log;
    auto placed = place_launcher(layout, c.executable, false, handover);
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, Placed::go_on);
    EXPECT_EQ(log.records(), c.logged);
  }
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(read_file(layout.executable), "installed");
}

TEST_F(PlacingTest, ARelaunchedLauncherThatIsNotTheInstalledCopyOnlyWarns) {
  ScopedHome scoped(home);
  LogCapture log;
  // With `handed_over` true, a bundle that would otherwise be installed stays where it is.
  // started_with() must not be called here: nothing is started, so the read would wait for good.
  auto placed = place_launcher(layout, running, true, handover);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*placed, Placed::go_on);
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(*layout.bundle));
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, kTarget,
                                    download.string() +
                                        " was started by a launcher that had just installed one, "
                                        "and is not the copy at " +
                                        layout.bundle->string()}));
}

TEST_F(PlacingTest, ReplacesAnInstalledCopyWholeAndTheDesktopLinkAsNeeded) {
  const fs::path link = home / "Desktop/Hollowmere.app";
  // Follows the reason in each warning about the desktop link: the install has succeeded by then,
  // so the message says so and names the bundle.
  const std::string stands = "; the install stands and the launcher is at ";
  struct Case {
    std::string what;
    // Arranges the desktop for the case, on a home that has just been made afresh.
    std::function<void()> desktop;
    bool home_set;
    std::vector<LogRecord> way_in;  // what leaving a way in logged
  };
  // The stale link points at a folder that does not exist, so a check that follows links would
  // find nothing there, and making the new link would then fail because the name is taken.
  const Case cases[] = {
      {"a stale link replaced",
       [&] { fs::create_directory_symlink(dir / "gone", link); },
       true,
       {{Level::info, kSteps, link.string() + " points at " + layout.bundle->string()}}},
      {"a real folder left alone",
       [&] { write_file(link / "player's", "own"); },
       true,
       {{Level::info, kSteps,
         link.string() + " is already something other than a link, and is left alone"}}},
      {"no home",
       [] {},
       false,
       {{Level::warn, kSteps,
         "HOME is not set, so there is no desktop to put the game on" + stands +
             layout.bundle->string()}}},
      {"no desktop folder",
       [&] { fs::remove(home / "Desktop"); },
       true,
       {{Level::warn, kSteps,
         "linking " + link.string() + " to " + layout.bundle->string() +
             ": No such file or directory" + stands + layout.bundle->string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The running bundle comes back for each case, and an older copy is installed.
    if (!fs::exists(running)) fs::rename(*layout.bundle, download);
    write_file(*layout.bundle / "Contents/MacOS/hollowmere-launcher", "older");
    // A file the new bundle lacks: it would survive if the new bundle were merged into the old one
    // instead of replacing it.
    write_file(*layout.bundle / "Contents/only-in-the-older", "x");
    // Clears the link or folder the previous case left. remove_all does not follow links, so the
    // installed bundle behind a desktop link is untouched.
    fs::remove_all(home);
    fs::create_directories(home / "Desktop");
    c.desktop();
    ScopedHome scoped(c.home_set ? std::optional(home) : std::nullopt);
    LogCapture log;
    auto placed = place_launcher(layout, running, false, handover);
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(*placed, Placed::handed_over);
    EXPECT_THAT(started_with(), ::testing::HasSubstr("[--placed]"));
    EXPECT_FALSE(fs::exists(*layout.bundle / "Contents/only-in-the-older"));
    // The first nine characters are the script's opening "#!/bin/sh"; the replaced copy held
    // "older".
    EXPECT_EQ(read_file(layout.executable).substr(0, 9), "#!/bin/sh");
    auto records = log.records();
    // One record for the install comes first and one for the start comes last, with the case's own
    // between them: one expected record makes three in all. Asserted, because the range below
    // relies on both ends being there.
    ASSERT_EQ(records.size(), 2 + c.way_in.size());
    EXPECT_EQ(std::vector(records.begin() + 1, records.end() - 1), c.way_in);
    // is_directory follows links, so a link to the installed bundle would count as a folder as
    // well; is_symlink rules it out, leaving just the case with the player's own folder.
    if (!fs::is_symlink(link) && fs::is_directory(link)) {
      EXPECT_EQ(read_file(link / "player's"), "own");
    }
  }
}

// Renames fail across volumes; everything else goes to the disk.
struct OtherVolume : hm_platform::ForwardingFileService {
  OtherVolume() : ForwardingFileService(hm_platform::system_files()) {}
  // EXDEV is what the system's rename reports when the two paths lie on different file systems.
  hm_core::Result<void> rename(const fs::path&, const fs::path&) override {
    return hm_core::fail(hm_core::system_error(EXDEV));
  }
  hm_core::Result<void> copy_file(const fs::path& from, const fs::path& to) override {
    if (copy_errno != 0) return hm_core::fail(hm_core::system_error(copy_errno));
    return ForwardingFileService::copy_file(from, to);
  }
  // The errno each file copy fails with; 0 lets copies through to the disk.
  int copy_errno = 0;
};

TEST_F(PlacingTest, CopiesTheBundleWhenItCannotBeMoved) {
  ScopedHome scoped(home);
  OtherVolume other;
  // Declared after `other`, so it is destroyed before the service it was given.
  hm_platform::ScopedFileService swap(other);
  auto placed = place_launcher(layout, running, false, handover);
  ASSERT_TRUE(placed) << placed.error().to_string();
  EXPECT_EQ(*placed, Placed::handed_over);
  // Read for its effect alone: the script is held at the fifo until someone opens the other end.
  started_with();
  EXPECT_FALSE(fs::exists(download));
  EXPECT_EQ(fs::status(layout.executable).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::read_symlink(*layout.bundle / "Contents/Current"), "MacOS");
}

TEST_F(PlacingTest, FailuresToInstallEndTheRunWithTheirWords) {
  ScopedHome scoped(home);
  const std::string installed = layout.bundle->string();
  struct Case {
    std::string what;
    std::function<void()> arrange;
    // Also chooses the check below: with 0 the whole message is compared, otherwise just its start
    // and end, since the file named in between can vary.
    int copy_errno;
    std::string error;
  };
  const Case cases[] = {
      {"the applications folder cannot be made",
       [&] { write_file(dir / "Applications", "a file"); }, 0,
       "creating " + (dir / "Applications").string() + ": Not a directory"},
      {"the copy fails", [] {}, EIO,
       // The file named is whichever the copy reached first.
       "copying " + download.string() + " to " + installed + ": copying " + download.string() +
           "/Contents/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the plain file the first case puts where the folder belongs, so the second case
    // gets as far as copying.
    fs::remove_all(dir / "Applications");
    c.arrange();
    OtherVolume other;
    other.copy_errno = c.copy_errno;
    hm_platform::ScopedFileService swap(other);
    auto placed = place_launcher(layout, running, false, handover);
    ASSERT_FALSE(placed);
    if (c.copy_errno == 0) {
      EXPECT_EQ(placed.error().to_string(), c.error);
    } else {
      EXPECT_THAT(placed.error().to_string(), ::testing::StartsWith(c.error));
      EXPECT_THAT(placed.error().to_string(), ::testing::EndsWith(": Input/output error"));
    }
    // After either failure the downloaded launcher is still there, so it can be started again.
    EXPECT_TRUE(fs::exists(running));
  }
}

}  // namespace
}  // namespace hollowmere_launcher
