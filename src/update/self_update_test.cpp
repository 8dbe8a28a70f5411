#include "update/self_update.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/step_files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys.hpp"

namespace hm_update::self_update {
namespace {

using hm_wire::Digest;
using hm_wire::launcher_keys_record;
using hm_wire::PublicKey;

namespace fs = std::filesystem;
using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_testing::ZipEntry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTarget = "hm_update::self_update";
// The file-type bits of a Unix mode, in octal; a zip entry carries them apart from its permission
// bits, so an entry's kind can be chosen freely.
constexpr mode_t kFile = 0100000, kFolder = 0040000, kLink = 0120000;
// Both launchers are runnable scripts, so a test can start whichever one is installed and tell by
// its output which it is. Their texts differ, so their digests differ too.
const std::string kOldLauncher = "#!/bin/sh\necho old launcher\n";
const std::string kNewLauncher = "#!/bin/sh\necho new launcher\n";

// Every path under `folder` with what it holds: contents, a link's target, or "<folder>", and
// the mode; so two snapshots equal means nothing in it changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  // symlink_status does not follow a link at `folder` itself. A missing folder gives an empty map,
  // where the iterator below would throw.
  if (!fs::exists(fs::symlink_status(folder))) return seen;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // lstat describes a link itself and not what it points to, so a link replaced by a copy of its
    // target shows up as a change.
    struct stat status {};
    ::lstat(e.path().c_str(), &status);
    // The octal mode holds type and permissions together: a file at 0755 is recorded as "100755 "
    // followed by its contents, so losing the run permission alone makes two snapshots differ.
    std::string what = fmt::format("{:o} ", status.st_mode);
    if (S_ISLNK(status.st_mode)) {
      what += "-> " + fs::read_symlink(e.path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      what += "<folder>";
    } else {
      what += read_file(e.path());
    }
    // Keys are relative to `folder`, and the map keeps them sorted, so the order in which the
    // iterator yields entries has no effect on the comparison.
    seen[e.path().lexically_relative(folder).string()] = what;
  }
  return seen;
}

// The names of the scratch folders of updates in `folder`, whoever's they are.
std::vector<std::string> scratch_folders(const fs::path& folder) {
  // Only the prefix is matched, so names with no valid process id after it are listed as well; the
  // sweep test needs that to see that they are kept.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".hollowmere-update-")) {
      names.push_back(e.path().filename().string());
    }
  }
  // Directory order is unspecified, so the names are sorted for comparison with a sorted list.
  std::ranges::sort(names);
  return names;
}

// The id of a process that has ended and been reaped, so no process has it now.
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the output buffers
  // it inherited from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A release naming a launcher by digest; only the fields the swap reads matter.
Release release_naming(std::string_view launcher) {
  hm_testing::ReleaseFiles files;
  // The refusal of a launcher with another digest quotes this version, so the expected text in the
  // cases below has to change along with it.
  files.version = "2026.10.01.2";
  files.files = {{"Game/hollowmere", "game"}};
  files.game = "Game/hollowmere";
  files.launcher = std::string(launcher);
  return files.release();
}

// The entries of a small but complete bundle under `top`. `executable_place` lets a case put the
// launcher somewhere other than where the layout looks for it, with the rest of the bundle
// unchanged.
std::vector<ZipEntry> bundle_entries(
    const std::string& top, const std::string& launcher,
    const std::string& executable_place = "Contents/MacOS/hollowmere-launcher") {
  // Contents/MacOS and Contents/Resources have no entries of their own, so unpacking has to make
  // them on the way to the files in them. The link Current leads to ../Info.plist, which stays
  // inside the bundle and so must be accepted.
  return {
      {top + "/", kFolder, 0755},
      {top + "/Contents/", kFolder, 0755},
      {top + "/Contents/Info.plist", kFile, 0644, "<plist>new</plist>"},
      {top + "/Contents/Resources/Current", kLink, 0777, "../Info.plist"},
      {top + "/" + executable_place, kFile, 0755, launcher},
  };
}

// Stands in for the kernel as it treats a user who is not root: an entry may be taken out of a
// folder only while the folder is writable and searchable by its owner, and a folder listed only
// while readable. `refuse_mode` answers "Operation not permitted" when asked to change a mode, as
// for a folder of another user.
struct NotRootFiles : hm_platform::ForwardingFileService {
  explicit NotRootFiles(hm_platform::FileService& target = hm_platform::system_files())
      : ForwardingFileService(target) {}
  hm_core::Result<bool> remove_file(const fs::path& path) override {
    // Removing a name changes the folder that holds it, so the parent's mode decides and the mode
    // of the file itself plays no part.
    if (auto refused = may_change(path.parent_path())) return hm_core::fail(*refused);
    return ForwardingFileService::remove_file(path);
  }
  hm_core::Result<void> remove_folder(const fs::path& path) override {
    if (auto refused = may_change(path.parent_path())) return hm_core::fail(*refused);
    return ForwardingFileService::remove_folder(path);
  }
  hm_core::Result<std::vector<hm_platform::FolderEntry>> list(const fs::path& folder) override {
    auto status = target().status(folder);
    // 0500 is the owner's read and search bits, and both must be set. A folder whose status cannot
    // be had is passed on, so the real call gives the reason.
    if (status && status->kind == hm_platform::Kind::folder && (status->mode & 0500) != 0500) {
      return hm_core::fail(hm_core::system_error(EACCES));
    }
    return ForwardingFileService::list(folder);
  }
  hm_core::Result<void> set_mode(const fs::path& path, std::uint32_t mode) override {
    if (refuse_mode) return hm_core::fail(hm_core::system_error(EPERM));
    return ForwardingFileService::set_mode(path, mode);
  }
  // The reason the kernel would give for changing an entry of `folder`, if any.
  std::optional<hm_core::Error> may_change(const fs::path& folder) {
    auto status = target().status(folder);
    // 0300 is the owner's write and search bits. A folder at 0555 leaves 0100 after the mask and
    // is refused; one at 0755 leaves 0300 and passes. A folder without a status gives no refusal
    // here, so the forwarded call answers for it.
    if (status && (status->mode & 0300) != 0300) return hm_core::system_error(EACCES);
    return std::nullopt;
  }
  // Read at each set_mode call, so a test can turn it on half way, once the part that needs mode
  // changes is over.
  bool refuse_mode = false;
};

// Starts every test of the fixture with an old bundle installed in a temporary applications
// folder: an Info.plist and a runnable old launcher, with nothing beside the bundle.
struct SelfUpdateTest : ::testing::Test {
  SelfUpdateTest() : layout(InstallLayout::bundled(dir / "Applications", dir / "data")) {
    write_file(*layout.bundle / "Contents/Info.plist", "<plist>old</plist>");
    write_file(layout.executable, kOldLauncher);
    fs::permissions(layout.executable, fs::perms(0755));
  }
  // Writes the entries to one fixed staging path and returns it. Tests can therefore build
  // expected messages from that path beforehand, but a second call takes the place of the first
  // archive.
  fs::path archive(const std::vector<ZipEntry>& entries) {
    const fs::path zip = dir / "data/.staging/bootstrap";
    fs::create_directories(zip.parent_path());
    hm_testing::write_zip(zip, entries);
    return zip;
  }
  // The scratch folder an update run by this very process would use. A forked child has another
  // process id and so another folder, which this path does not cover.
  fs::path scratch() const {
    return dir / "Applications" / fmt::format(".hollowmere-update-{}", ::getpid());
  }
  void expect_new_bundle_installed() {
    EXPECT_EQ(read_file(layout.executable), kNewLauncher);
    EXPECT_EQ(fs::status(layout.executable).permissions(), fs::perms(0755));
    // Reading through the link Current checks two things at once: the link was unpacked as a link
    // that still resolves after the move, and the plist behind it is the new one.
    EXPECT_EQ(read_file(*layout.bundle / "Contents/Resources/Current"), "<plist>new</plist>");
    EXPECT_FALSE(fs::exists(scratch()));
  }

  // Declared before `layout` because members are initialised in this order and the constructor
  // builds the layout from paths inside `dir`.
  TempDir dir;
  InstallLayout layout;
};

TEST_F(SelfUpdateTest, SwapsTheBundlesAndParksTheOldOneUntilTheNextStart) {
  // A bundle left by an earlier update goes before the swap.
  write_file(dir / "Applications/Hollowmere.app.old/Contents/stale", "stale");
  LogCapture log;
  const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
  auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
  ASSERT_TRUE(installed) << installed.error().to_string();
  expect_new_bundle_installed();
  const fs::path old = dir / "Applications/Hollowmere.app.old";
  EXPECT_EQ(read_file(old / "Contents/MacOS/hollowmere-launcher"), kOldLauncher);
  // The stale file must be gone, which shows that the earlier superseded bundle was removed and
  // not merged with the one parked now.
  EXPECT_FALSE(fs::exists(old / "Contents/stale"));
  // An update that goes as planned logs no warning, and neither does clearing away an earlier
  // superseded bundle.
  EXPECT_THAT(log.records(), IsEmpty());

  // This plays the next start: with a launcher at its own name, the superseded bundle is simply
  // removed and the installed one is left alone.
  sweep_old_launcher(layout);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(SelfUpdateTest, ABootstrapThatIsNotTheNamedLauncherLeavesTheBundleUntouched) {
  // One refused bootstrap. Empty `entries` stand for a staged archive that does not exist, and an
  // empty `error` means that only the failure is checked and not its text.
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::string zip = (dir / "data/.staging/bootstrap").string();
  const std::string other = "#!/bin/sh\necho someone else\n";
  // The cases follow the checks from the outside in: the bundle's name, the launcher's place and
  // digest, entries the unpacker itself refuses, and then links that unpack without complaint but
  // would break or lead elsewhere once the bundle is moved.
  const Case cases[] = {
      {"the wrong bundle name", bundle_entries("Other.app", kNewLauncher),
       zip + " holds no Hollowmere.app, so it is not this application's bootstrap"},
      {"a link in the bundle's place",
       {{"Hollowmere.app", kLink, 0777, "."}},
       zip + " holds no Hollowmere.app, so it is not this application's bootstrap"},
      {"the executable elsewhere",
       bundle_entries("Hollowmere.app", kNewLauncher, "Contents/Resources/hollowmere-launcher"),
       zip + " holds no Contents/MacOS/hollowmere-launcher: opening " + scratch().string() +
           "/Hollowmere.app/Contents/MacOS/hollowmere-launcher: No such file or directory"},
      {"another launcher", bundle_entries("Hollowmere.app", other),
       zip + " holds a launcher hashing to " + Digest::of_bytes(other).to_string() +
           ", and the macos-arm64 release 2026.10.01.2 names " +
           Digest::of_bytes(kNewLauncher).to_string()},
      {"an entry climbing out",
       {{"Hollowmere.app/../../escaped", kFile, 0644, "x"}},
       "unpacking " + zip +
           ": \"Hollowmere.app/../../escaped\" climbs out of the folder it is unpacked into"},
      {"a link out, then a write through it",
       {{"Hollowmere.app/", kFolder, 0755},
        {"Hollowmere.app/Contents", kLink, 0777, "../../Hollowmere.app/Contents"}},
       "unpacking " + zip +
           ": \"Hollowmere.app/Contents\" is a symbolic link to \"../../Hollowmere.app/Contents\","
           " outside the folder it is unpacked into"},
      {"a device",
       {{"Hollowmere.app/tty", kFile, 0644, "", 0020000}},
       "unpacking " + zip +
           ": \"Hollowmere.app/tty\" is a device, fifo or socket, which a bundle never holds"},
      // Once the scratch folder is gone, a launcher reached through a link would be no launcher
      // at all, even where the link's target hashes right when unpacked.
      {"the launcher a link out of the bundle",
       {{"Hollowmere.app/Contents/MacOS/hollowmere-launcher", kLink, 0777,
         "../../../payload/hollowmere-launcher"},
        {"payload/hollowmere-launcher", kFile, 0755, kNewLauncher}},
       zip + " holds \"Hollowmere.app/Contents/MacOS/hollowmere-launcher\" as a symbolic link, "
             "and the launcher must be a file in the bundle itself"},
      {"the launcher a link to a file of the bundle",
       {{"Hollowmere.app/Contents/Resources/launcher", kFile, 0755, kNewLauncher},
        {"Hollowmere.app/Contents/MacOS/hollowmere-launcher", kLink, 0777,
         "../Resources/launcher"}},
       zip + " holds \"Hollowmere.app/Contents/MacOS/hollowmere-launcher\" as a symbolic link, "
             "and the launcher must be a file in the bundle itself"},
      {"the launcher's folder a link out of the bundle",
       {{"Hollowmere.app/Contents", kLink, 0777, "../payload"},
        {"payload/MacOS/hollowmere-launcher", kFile, 0755, kNewLauncher}},
       zip + " reaches \"Hollowmere.app/Contents/MacOS/hollowmere-launcher\" through the "
             "symbolic link \"Hollowmere.app/Contents\", and the launcher must be a file in the "
             "bundle itself"},
      {"another link out of the bundle",
       [] {
         auto entries = bundle_entries("Hollowmere.app", kNewLauncher);
         entries.push_back(
             {"Hollowmere.app/Contents/Resources/data", kLink, 0777, "../../../data"});
         // From Contents/Resources, "../../../data" climbs past Contents and Hollowmere.app to the
         // scratch folder's own data folder. The target therefore exists and lies inside the
         // unpacking folder, so unpacking allows it; the later check of the bundle has to refuse
         // it.
         entries.push_back({"data/level", kFile, 0644, "level"});
         return entries;
       }(),
       zip + " holds \"Hollowmere.app/Contents/Resources/data\", a symbolic link to "
             "\"../../../data\" that leads out of Hollowmere.app"},
      {"links in a circle",
       [] {
         auto entries = bundle_entries("Hollowmere.app", kNewLauncher);
         // "one" leads to "two" and back again, so following the chain never arrives at a file.
         // The check has to give up on its own and report it as leading nowhere.
         entries.push_back({"Hollowmere.app/Contents/one", kLink, 0777, "two"});
         entries.push_back({"Hollowmere.app/Contents/two", kLink, 0777, "one"});
         return entries;
       }(),
       zip + " holds \"Hollowmere.app/Contents/one\", a symbolic link to \"two\" that leads "
             "nowhere"},
      {"no archive at all", {}, ""},
  };
  // Taken once for all the cases, because each must leave the folder exactly as it found it; a
  // change made by one case would also fail those after it.
  const auto before = snapshot(dir / "Applications");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path staged = c.entries.empty() ? dir / "data/.staging/missing" : archive(c.entries);
    auto installed = install_launcher(layout, release_naming(kNewLauncher), staged);
    ASSERT_FALSE(installed);
    if (!c.error.empty()) {
      EXPECT_EQ(installed.error().to_string(), c.error);
    }
    // The snapshot covers the whole applications folder and not just the bundle, so a scratch
    // folder left behind, or an entry written one level above it, fails here as well.
    EXPECT_EQ(snapshot(dir / "Applications"), before);
    EXPECT_FALSE(fs::exists(dir / "escaped"));
  }
}

PublicKey key(char fill) {
  PublicKey::Bytes bytes{};
  bytes.fill(static_cast<std::uint8_t>(fill));
  return PublicKey(bytes);
}

// A launcher that checks signatures replaces itself only with one that trusts one of its keys,
// read from the new executable before the swap: a launcher trusting no key, or only others,
// leaves the installed bundle as it was and no scratch folder behind. Without a bundle, the
// staged executable is held to the same.
TEST_F(SelfUpdateTest, AKeyedLauncherTakesOnlyANewLauncherThatTrustsOneOfItsKeys) {
  const Trust trusted({key('a'), key('b')});
  const std::string zip = (dir / "data/.staging/bootstrap").string();
  const struct {
    std::string what;
    std::string launcher;
    std::string error;  // empty: it is taken
  } cases[] = {
      {"a launcher trusting no key", kNewLauncher,
       "the new launcher from " + zip + " trusts none of this launcher's keys (" + trusted.ids() +
           "): it trusts no key"},
      {"a launcher with a broken record", kNewLauncher + launcher_keys_record(trusted).substr(1),
       "the new launcher from " + zip + " trusts none of this launcher's keys (" + trusted.ids() +
           "): it trusts no key"},
      {"a launcher trusting other keys", kNewLauncher + launcher_keys_record(Trust({key('c')})),
       "the new launcher from " + zip + " trusts none of this launcher's keys (" + trusted.ids() +
           "): it trusts only the keys " + key('c').id()},
      {"a launcher of the next key and one of these",
       kNewLauncher + launcher_keys_record(Trust({key('c'), key('b')})), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(dir / "Applications");
    auto installed =
        install_launcher(layout, release_naming(c.launcher),
                         archive(bundle_entries("Hollowmere.app", c.launcher)), trusted);
    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().to_string();
      EXPECT_EQ(read_file(layout.executable), c.launcher);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().to_string(), c.error);
      EXPECT_EQ(snapshot(dir / "Applications"), before);
    }
    EXPECT_THAT(scratch_folders(dir / "Applications"), IsEmpty());
  }

  TempDir plain;
  const InstallLayout bare{plain / "bin/hollowmere-launcher", plain / "data", std::nullopt};
  write_file(bare.executable, kOldLauncher);
  write_file(plain / "staged", kNewLauncher);
  auto refused = install_launcher(bare, release_naming(kNewLauncher), plain / "staged", trusted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "the new launcher from " + (plain / "staged").string() +
                                             " trusts none of this launcher's keys (" +
                                             trusted.ids() + "): it trusts no key");
  EXPECT_EQ(read_file(bare.executable), kOldLauncher);
  EXPECT_FALSE(fs::exists(plain / "bin/hollowmere-launcher.old"));
}

// A small bootstrap that unpacks to far more than any bundle of the release's launcher could
// hold is refused on the sizes it states, before anything is written: the bound is 16 times
// the launcher's size, and 64 MiB at least.
TEST_F(SelfUpdateTest, ABootstrapFarLargerThanItsLauncherIsRefusedBeforeAnythingIsWritten) {
  auto entries = bundle_entries("Hollowmere.app", kNewLauncher);
  // 90 MiB of zeros compress to very little, and the size lies between the bounds used below:
  // above 64 and 80 MiB, below 96 MiB.
  entries.push_back({"Hollowmere.app/Contents/Resources/zeros", kFile, 0644,
                     std::string(std::size_t{90} << 20, '\0')});
  const fs::path zip = archive(entries);
  // Makes sure the archive really is small on disk, so that a refusal can only come from the
  // unpacked sizes and not from the size of the archive itself.
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  std::uint64_t stated = 0;
  // The comparison yields 0 or 1, so only regular files add their sizes. Folders and links count
  // for nothing in the total the error message states.
  for (const auto& e : entries) stated += e.data.size() * (e.type == kFile);
  // The new launcher is 28 bytes long, and 16 times that is 448 bytes, so the floor of 64 MiB
  // applies. With 5 MiB the product, 80 MiB, is above the floor and becomes the bound.
  const struct {
    std::uint64_t launcher_size;
    std::uint64_t bound;
  } cases[] = {
      {kNewLauncher.size(), 64u << 20},  // the floor
      {5u << 20, 80u << 20},             // 16 times a launcher of 5 MiB
  };
  const auto before = snapshot(dir / "Applications");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher_size);
    Release release = release_naming(kNewLauncher);
    // Only the size is changed and the digest still fits the launcher in the archive, so the size
    // bound is the one thing that can refuse it.
    release.launcher.size = c.launcher_size;
    auto refused = install_launcher(layout, release, zip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().to_string(),
        fmt::format("unpacking {}: the archive's entries add up to {} bytes, more than the {} "
                    "bytes it may unpack to",
                    zip.string(), stated, c.bound));
    EXPECT_EQ(snapshot(dir / "Applications"), before);
  }
  // Within the bound, the same archive is unpacked (and found to hold the launcher named).
  Release release = release_naming(kNewLauncher);
  // 16 times 6 MiB is 96 MiB, which leaves room for the 90 MiB of zeros and the few small files.
  // The launcher in the archive is still 28 bytes, so this size serves as a bound and is not
  // compared with the file.
  release.launcher.size = 6u << 20;
  auto installed = install_launcher(layout, release, zip);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
  EXPECT_EQ(fs::file_size(*layout.bundle / "Contents/Resources/zeros"), std::size_t{90} << 20);
}

// A start takes away the scratch folders of updates whose process has ended, whatever they hold;
// never its own, nor one whose process still runs (another launcher's, busy), nor a name this
// launcher does not make. Once it knows no other launcher runs, every one but its own goes.
TEST(SelfUpdateSweep, TakesAwayTheScratchFoldersOfEndedUpdates) {
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir / "Applications", dir / "data");
  write_file(layout.executable, kNewLauncher);
  const fs::path apps = dir / "Applications";
  // The three ids cover the three answers the sweep can get: a process that is gone, one that runs
  // for as long as this test does (the parent), and this process itself.
  const std::string ended = fmt::format(".hollowmere-update-{}", ended_process());
  const std::string running = fmt::format(".hollowmere-update-{}", ::getppid());
  const std::string own = fmt::format(".hollowmere-update-{}", ::getpid());
  // Half unpacked, a read-only folder in it; and the old bundle of a swap killed before parking.
  write_file(apps / ended / "Hollowmere.app/Contents/Sealed/data", "sealed");
  fs::permissions(apps / ended / "Hollowmere.app/Contents/Sealed", fs::perms(0555));
  write_file(apps / running / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", kOldLauncher);
  write_file(apps / own / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", kNewLauncher);
  // None of these endings is the plain decimal form of a positive process id: nothing, a letter,
  // zero, a minus sign, a leading zero, a number too large for a process id and a trailing space.
  // A sweep that parsed numbers loosely would remove some of them.
  const std::vector<std::string> not_ours = {
      ".hollowmere-update-",   ".hollowmere-update-x1", ".hollowmere-update-0",
      ".hollowmere-update--1", ".hollowmere-update-01", ".hollowmere-update-99999999999",
      ".hollowmere-update-1 "};
  for (const auto& name : not_ours) fs::create_directory(apps / name);
  // With this service in place the 0555 folder cannot be emptied until its mode is changed, even
  // when the tests run as root, for whom the kernel would ignore the mode.
  NotRootFiles not_root;
  hm_platform::ScopedFileService swap(not_root);

  LogCapture log;
  sweep_scratch_folders(layout, ScratchFolders::of_ended_processes);
  EXPECT_FALSE(fs::exists(apps / ended));
  std::vector<std::string> kept = not_ours;
  kept.push_back(running);
  kept.push_back(own);
  // scratch_folders returns sorted names, so the expected list has to be in the same order.
  std::ranges::sort(kept);
  EXPECT_EQ(scratch_folders(apps), kept);
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::info, kTarget,
                                    (apps / ended).string() +
                                        " was left behind by an update that did not finish, and "
                                        "is removed"}));

  sweep_scratch_folders(layout, ScratchFolders::all_but_own);
  // Now the running process's folder goes as well, while this process's own and the names that
  // hold no process id still stay. Erasing one element keeps the list sorted.
  kept.erase(std::ranges::find(kept, running));
  EXPECT_EQ(scratch_folders(apps), kept);

  // One that cannot be removed stays, with a warning.
  write_file(apps / ended / "Hollowmere.app/Contents/Sealed/data", "sealed");
  fs::permissions(apps / ended / "Hollowmere.app/Contents/Sealed", fs::perms(0555));
  not_root.refuse_mode = true;
  // A second capture, so that the records checked below come from the refused removal alone.
  LogCapture refused;
  sweep_scratch_folders(layout, ScratchFolders::of_ended_processes);
  EXPECT_THAT(refused.records(),
              ElementsAre(LogRecord{Level::warn, kTarget,
                                    (apps / ended).string() +
                                        " was left behind by an update: Operation not permitted"}));
  // Opened again so that the temporary folder can be taken apart afterwards by a user whom the
  // mode binds.
  fs::permissions(apps / ended / "Hollowmere.app/Contents/Sealed", fs::perms(0755));
}

TEST(SelfUpdate, ABundleOutsideAnyFolderOrWithoutItsExecutableIsRefused) {
  const Release release = release_naming(kNewLauncher);
  // A bare relative name has no parent folder, so there is nowhere to put the scratch folder. The
  // archive named in the call does not exist, yet the error is about the layout, so the layout is
  // checked before the archive is opened.
  InstallLayout no_parent{"Contents/MacOS/hollowmere-launcher", "/data",
                          fs::path("Hollowmere.app")};
  auto refused = install_launcher(no_parent, release, "/nowhere.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Hollowmere.app is not in an applications directory");

  TempDir dir;
  hm_testing::write_zip(dir / "b.zip", bundle_entries("Hollowmere.app", kNewLauncher));
  // The executable is not below the bundle, so it has no place relative to the bundle at which the
  // launcher could be looked for in the new one.
  InstallLayout outside{dir / "elsewhere/launcher", dir / "data", dir / "Hollowmere.app"};
  refused = install_launcher(outside, release, dir / "b.zip");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), (dir / "elsewhere/launcher").string() + " is not inside " +
                                             (dir / "Hollowmere.app").string());
  EXPECT_FALSE(fs::exists(dir / fmt::format(".hollowmere-update-{}", ::getpid())));
}

// Stands between the swap and the disk: fails chosen calls with a chosen errno.
struct FaultyFiles : hm_platform::ForwardingFileService {
  FaultyFiles() : ForwardingFileService(hm_platform::system_files()) {}
  hm_core::Result<void> exchange(const fs::path& a, const fs::path& b) override {
    // Zero means no fault, so a FaultyFiles with nothing set passes everything on to the system.
    if (exchange_errno != 0) return hm_core::fail(hm_core::system_error(exchange_errno));
    return ForwardingFileService::exchange(a, b);
  }
  hm_core::Result<void> rename(const fs::path& from, const fs::path& to) override {
    // Counted before the lookup, so the first rename is number 1, and failed renames count as
    // well. The numbers in `rename_errno` therefore follow the order of attempts: if the second
    // fails, putting the old launcher back is the third.
    ++renames;
    // Called before the rename is made or refused, so a process killed in it leaves the disk as it
    // was before this rename.
    if (on_rename) on_rename(from, to);
    if (auto it = rename_errno.find(renames); it != rename_errno.end()) {
      return hm_core::fail(hm_core::system_error(it->second));
    }
    return ForwardingFileService::rename(from, to);
  }
  hm_core::Result<void> copy_file(const fs::path& from, const fs::path& to) override {
    if (copy_errno != 0) return hm_core::fail(hm_core::system_error(copy_errno));
    return ForwardingFileService::copy_file(from, to);
  }
  int exchange_errno = 0;
  int copy_errno = 0;
  int renames = 0;
  std::map<int, int> rename_errno;  // the nth rename -> its errno
  // Receives both paths, which lets a test pick out a rename by where it leads and not by its
  // number.
  std::function<void(const fs::path&, const fs::path&)> on_rename;
};

TEST_F(SelfUpdateTest, WithoutTheOneStepSwapTwoRenamesReplaceTheBundleAfterOneWarning) {
  // These three mean that the file system or kernel has no one-step exchange, and only then are
  // two renames tried. Another reason, such as the EACCES in a later test, is reported as a
  // failure.
  for (const int unsupported : {EINVAL, ENOTSUP, ENOSYS}) {
    SCOPED_TRACE(unsupported);
    // The round before has left a new bundle and a superseded one, so each round starts again from
    // an old launcher alone.
    fs::remove_all(dir / "Applications");
    write_file(layout.executable, kOldLauncher);
    FaultyFiles faulty;
    faulty.exchange_errno = unsupported;
    hm_platform::ScopedFileService swap(faulty);
    LogCapture log;
    const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
    auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
    ASSERT_TRUE(installed) << installed.error().to_string();
    expect_new_bundle_installed();
    EXPECT_EQ(read_file(dir / "Applications/Hollowmere.app.old/Contents/MacOS/hollowmere-launcher"),
              kOldLauncher);
    // One rename moves the old bundle aside and one moves the new bundle in. A third would mean
    // that something was put back or moved twice.
    EXPECT_EQ(faulty.renames, 2);
    EXPECT_THAT(
        log.records(),
        ElementsAre(LogRecord{
            Level::warn, kTarget,
            layout.bundle->string() + " could not be exchanged with the new bundle in one step (" +
                std::strerror(unsupported) +
                "), so it is replaced by two renames, between which nothing is at its "
                "name"}));
  }
}

TEST_F(SelfUpdateTest, WithNothingInstalledTheNewBundleIsMovedInWithoutAWarning) {
  // Only the bundle goes and the applications folder stays. With nothing to exchange, the missing
  // bundle must not be taken for a file system that lacks the exchange, which would bring the
  // warning.
  fs::remove_all(*layout.bundle);
  LogCapture log;
  const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
  auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
  ASSERT_TRUE(installed) << installed.error().to_string();
  expect_new_bundle_installed();
  EXPECT_FALSE(fs::exists(dir / "Applications/Hollowmere.app.old"));
  EXPECT_THAT(log.records(), IsEmpty());
}

TEST_F(SelfUpdateTest, AFailedSwapPutsTheOldBundleBackOrSaysItCouldNot) {
  const std::string bundle = layout.bundle->string();
  const std::string old = bundle + ".old";
  const std::string fresh = scratch().string() + "/Hollowmere.app";
  // One way for the swap to fail. The keys of `rename_errno` stand for 1 the old bundle aside, 2
  // the new one into place and 3 the old one back; they come into play only when `exchange_errno`
  // is one that leads to the two renames.
  struct Case {
    std::string what;
    int exchange_errno;
    std::map<int, int> rename_errno;
    std::string error;
    bool untouched;  // the old bundle still at its name
  };
  // EACCES in the first case ends the update with no rename tried, while EINVAL in the others
  // opens the way to the two renames. When both the second and the third rename fail, the error
  // reports the third, because that one leaves nothing at the bundle's name.
  const Case cases[] = {
      {"the exchange refused",
       EACCES,
       {},
       "exchanging " + bundle + " with " + fresh + ": Permission denied",
       true},
      {"the old bundle cannot be moved aside",
       EINVAL,
       {{1, EBUSY}},
       "moving " + bundle + " aside: Device or resource busy",
       true},
      {"the new bundle cannot be moved in",
       EINVAL,
       {{2, EXDEV}},
       "moving " + fresh + " into place: Invalid cross-device link",
       true},
      {"nor the old one back",
       EINVAL,
       {{2, EXDEV}, {3, EIO}},
       "putting " + old +
           " back after the new one could not be moved into place: Input/output "
           "error",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "Applications");
    write_file(layout.executable, kOldLauncher);
    // Covers the bundle alone, so a bundle that was moved aside and put back compares equal to one
    // that was never moved.
    const auto before = snapshot(*layout.bundle);
    FaultyFiles faulty;
    faulty.exchange_errno = c.exchange_errno;
    faulty.rename_errno = c.rename_errno;
    hm_platform::ScopedFileService swap(faulty);
    const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
    auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().to_string(), c.error);
    if (c.untouched) {
      EXPECT_EQ(snapshot(*layout.bundle), before);
    }
    if (!c.untouched) {
      // With the way back failed too, the old launcher must still be whole at the superseded path,
      // because from there sweep_old_launcher can restore it.
      EXPECT_EQ(read_file(old + "/Contents/MacOS/hollowmere-launcher"), kOldLauncher);
    }
    EXPECT_FALSE(fs::exists(scratch()));
  }
}

TEST_F(SelfUpdateTest, KilledBetweenTheTwoRenamesTheNextStartPutsTheOldLauncherBack) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The update, killed the moment the new bundle is about to take the bundle's name.
    FaultyFiles faulty;
    // Forces the way by two renames, since the one-step exchange has no moment at which the
    // bundle's name is empty.
    faulty.exchange_errno = ENOSYS;
    faulty.on_rename = [&](const fs::path&, const fs::path& to) {
      // The first rename leads to the superseded path and does not match. The second leads to the
      // bundle's name, so the kill falls exactly between the two.
      if (to == *layout.bundle) ::raise(SIGKILL);
    };
    hm_platform::ScopedFileService swap(faulty);
    const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
    (void)install_launcher(layout, release_naming(kNewLauncher), zip);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // If the hook never fired, the child would end normally with _exit and this would stop the test,
  // so the checks below cannot pass on an update that was not killed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // What the kill leaves: nothing at the bundle's name, the old bundle aside.
  const fs::path old = dir / "Applications/Hollowmere.app.old";
  // symlink_status makes even a dangling link count as something at the name, where a plain exists
  // would miss it.
  ASSERT_FALSE(fs::exists(fs::symlink_status(*layout.bundle)));
  ASSERT_EQ(read_file(old / "Contents/MacOS/hollowmere-launcher"), kOldLauncher);

  LogCapture log;
  sweep_old_launcher(layout);
  EXPECT_EQ(read_file(layout.executable), kOldLauncher);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, kTarget,
                                    "nothing was at " + layout.bundle->string() +
                                        ", as an update stopped halfway had left it, so the "
                                        "launcher at " +
                                        old.string() + " is put back there"}));
  // And the update can be made again.
  const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
  // The killed child's scratch folder carries the child's process id, so it is not in the way of
  // this update, which unpacks into a folder named after the parent.
  auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
}

// Unpacking the bootstrap changes the disk through the file service like every other step, so
// the kills below come inside it too: at its folders, files, their bytes and modes, and links.
TEST_F(SelfUpdateTest, UnpackingTheBootstrapIsMadeOfStepsAKillCanComeAt) {
  const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
  std::vector<std::string> calls;
  // The callback gets each step's number and the name of the call; here only the names are kept,
  // so they can be counted by kind.
  hm_testing::StepFiles steps([&](long, std::string_view call) { calls.emplace_back(call); });
  {
    hm_platform::ScopedFileService swap(steps);
    auto installed = install_launcher(layout, release_naming(kNewLauncher), zip);
    ASSERT_TRUE(installed) << installed.error().to_string();
  }
  expect_new_bundle_installed();
  // The exact counts follow from the entries of bundle_entries, so a change to those entries has
  // to be carried over to the numbers here.
  const auto count = [&](std::string_view call) { return std::ranges::count(calls, call); };
  // Four folders (two named, two made on the way), two files and a link.
  EXPECT_EQ(count("make_folder_at"), 4);
  EXPECT_EQ(count("create_at"), 2);
  EXPECT_EQ(count("set_file_mode"), 2);
  EXPECT_EQ(count("make_link_at"), 1);
  EXPECT_EQ(count("set_mode_at"), 2);
  // A lower bound, since a file's bytes may be written in more than one piece; each of the two
  // files needs one write at least.
  EXPECT_GE(count("write"), 2);
  // The service's own count agrees with the calls reported, so no step goes by without the
  // callback, and the next test can place a kill at each of them.
  EXPECT_EQ(steps.steps(), static_cast<long>(calls.size()));
}

TEST_F(SelfUpdateTest, KilledAtAnyStepTheNextStartHasAWholeLauncherAndCanUpdateAgain) {
  const auto zip = archive(bundle_entries("Hollowmere.app", kNewLauncher));
  // The starting state, against which the rebuilt folder is compared before the next round.
  const auto before = snapshot(dir / "Applications");
  // Both ways of swapping: in one step, and by two renames where the swap is unsupported.
  for (const bool one_step : {true, false}) {
    // The number of steps is not known beforehand. If an update takes N steps, rounds 1 to N are
    // killed, and in round N+1 the kill never comes, the child finishes and the loop ends.
    for (long kill_at = 1;; ++kill_at) {
      SCOPED_TRACE(
          fmt::format("{}, killed before step {}", one_step ? "exchange" : "two renames", kill_at));
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        FaultyFiles faulty;
        if (!one_step) faulty.exchange_errno = ENOSYS;
        // The step counter wraps the faulty service, so the refused exchange is itself a numbered
        // step and a kill can also come just before it.
        hm_testing::StepFiles steps(
            [&](long step, std::string_view) {
              if (step == kill_at) ::raise(SIGKILL);
            },
            faulty);
        hm_platform::ScopedFileService swap(steps);
        ::_exit(install_launcher(layout, release_naming(kNewLauncher), zip) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // False after SIGKILL and true when the child reached its own _exit, which happens once
      // `kill_at` lies beyond the last step.
      const bool finished = WIFEXITED(status);
      if (finished) {
        ASSERT_EQ(WEXITSTATUS(status), 0);
      }

      // The next start: the launcher at the bundle's name is whole, old or new, and starts;
      // nothing the killed update left beside it stays.
      sweep_old_launcher(layout);
      // waitpid above has already reaped the child. Until then it would be a zombie that still
      // holds its id, and its scratch folder could pass for one in use.
      sweep_scratch_folders(layout, ScratchFolders::of_ended_processes);
      const std::string launcher = read_file(layout.executable);
      EXPECT_TRUE(launcher == kOldLauncher || launcher == kNewLauncher) << launcher;
      // Running the file shows more than its contents do: it must also have its run permission,
      // whichever of the two launchers it is.
      const auto ran = hm_testing::run_program(layout.executable, {});
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_TRUE(ran.out == "old launcher\n" || ran.out == "new launcher\n") << ran.out;
      EXPECT_FALSE(fs::exists(dir / "Applications/Hollowmere.app.old"));
      EXPECT_THAT(scratch_folders(dir / "Applications"), IsEmpty());
      // An update that ran to its end must have installed the new launcher; after a kill either
      // one is acceptable.
      if (finished) {
        EXPECT_EQ(launcher, kNewLauncher);
      }
      // And the update can be made again from there.
      auto again = install_launcher(layout, release_naming(kNewLauncher), zip);
      ASSERT_TRUE(again) << again.error().to_string();
      expect_new_bundle_installed();

      // Back to the old launcher alone for the next kill.
      fs::remove_all(dir / "Applications");
      write_file(*layout.bundle / "Contents/Info.plist", "<plist>old</plist>");
      write_file(layout.executable, kOldLauncher);
      fs::permissions(layout.executable, fs::perms(0755));
      // The lines above repeat the fixture's setup by hand, and this catches any difference
      // between the two, modes included, before it can disturb the next round.
      ASSERT_EQ(snapshot(dir / "Applications"), before);
      // Placed after the reset, so the second way of swapping also begins with the old launcher
      // alone.
      if (finished) break;
      // Keeps a broken update that never finishes from looping for ever; the limit has to be
      // raised if the update ever takes 200 steps or more.
      ASSERT_LT(kill_at, 200);
    }
  }
}

TEST(SelfUpdateSweep, RemovesWhatIsLeftOverAndOnlyWarnsWhenItCannot) {
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir / "Applications", dir / "data");
  write_file(layout.executable, kOldLauncher);
  const fs::path old = dir / "Applications/Hollowmere.app.old";
  // What lies at the superseded path before a sweep: `make` puts it there, and each sweep has to
  // leave the path empty for the next case.
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"nothing", [] {}},
      {"a bundle", [&] { write_file(old / "Contents/MacOS/hollowmere-launcher", "x"); }},
      {"a file", [&] { write_file(old, "x"); }},
      {"a link to a folder, taken alone",
       [&] {
         fs::create_directory(dir / "kept");
         // The link's target is read-only on purpose. The sweep opens up read-only folders before
         // removing them, and if it followed the link it would change this mode.
         fs::permissions(dir / "kept", fs::perms(0555));
         fs::create_directory_symlink(dir / "kept", old);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    LogCapture log;
    sweep_old_launcher(layout);
    // A plain exists would follow a link; this asks whether the name itself is gone, whatever was
    // there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
    EXPECT_THAT(log.records(), IsEmpty());
  }
  // Nothing was changed through the link.
  EXPECT_TRUE(fs::is_directory(dir / "kept"));
  EXPECT_EQ(fs::status(dir / "kept").permissions(), fs::perms(0555));
}

// Some bundles ship a read-only folder with files in it; the superseded copy of such a bundle
// must still go at the next start, for a user the folder's mode binds.
TEST(SelfUpdateSweep, ABundleWithAReadOnlyFolderGoesAsAUserWhoIsNotRoot) {
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir / "Applications", dir / "data");
  write_file(layout.executable, kNewLauncher);
  const fs::path old = dir / "Applications/Hollowmere.app.old";
  // Builds the same superseded bundle twice, once for the sweep that succeeds and once for the one
  // that is refused.
  const auto leave_old_bundle = [&] {
    write_file(old / "Contents/MacOS/hollowmere-launcher", kOldLauncher);
    write_file(old / "Contents/Sealed/Inner/data", "sealed");
    // A link to a read-only folder, inside another read-only folder: the sweep has to open the
    // outer folder to remove the link, and take the link itself without going through it.
    fs::create_directory_symlink("Inner", old / "Contents/Sealed/Link");
    // The modes come last because a folder at 0555 takes no new entries from a user whom its mode
    // binds.
    fs::permissions(old / "Contents/Sealed/Inner", fs::perms(0555));
    fs::permissions(old / "Contents/Sealed", fs::perms(0555));
  };
  leave_old_bundle();
  NotRootFiles not_root;
  hm_platform::ScopedFileService swap(not_root);
  // As such a user's kernel would, the stand-in refuses to take the sealed folder apart.
  auto plain = hm_platform::files().remove_tree(old);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(), "Permission denied");

  LogCapture log;
  sweep_old_launcher(layout);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
  EXPECT_THAT(log.records(), IsEmpty());

  // A folder whose mode may not be changed stays, with a warning, and the launcher is untouched.
  leave_old_bundle();
  not_root.refuse_mode = true;
  // The log was empty just above, so the same capture now holds this sweep's warning alone.
  sweep_old_launcher(layout);
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{
                  Level::warn, kTarget,
                  old.string() + " is left over from an update: Operation not permitted"}));
  EXPECT_TRUE(fs::exists(old / "Contents/Sealed/Inner/data"));
  EXPECT_EQ(read_file(layout.executable), kNewLauncher);
  // The outer and inner folders are opened again so that the temporary folder can be removed after
  // the test.
  fs::permissions(old / "Contents/Sealed", fs::perms(0755));
  fs::permissions(old / "Contents/Sealed/Inner", fs::perms(0755));
}

// The swap of such a bundle, and a refused bootstrap holding one, leave no scratch folder
// behind for that user either.
TEST_F(SelfUpdateTest, ReadOnlyFoldersInTheBundlesLeaveNoScratchFolderForAUserWhoIsNotRoot) {
  fs::create_directories(*layout.bundle / "Contents/Sealed");
  write_file(*layout.bundle / "Contents/Sealed/data", "old sealed");
  fs::permissions(*layout.bundle / "Contents/Sealed", fs::perms(0555));
  auto sealed = bundle_entries("Hollowmere.app", kNewLauncher);
  // The folder's 0555 entry comes before the file inside it. A user who is not root could not
  // create that file if the mode took effect at once, so the order of the entries is part of what
  // is tested.
  sealed.push_back({"Hollowmere.app/Contents/Sealed/", kFolder, 0555});
  sealed.push_back({"Hollowmere.app/Contents/Sealed/data", kFile, 0444, "new sealed"});
  NotRootFiles not_root;
  hm_platform::ScopedFileService swap(not_root);
  LogCapture log;

  // Refused after unpacking: the unpacked bundle, sealed folder and all, goes.
  auto refused = install_launcher(layout, release_naming("another launcher"), archive(sealed));
  ASSERT_FALSE(refused);
  EXPECT_THAT(scratch_folders(dir / "Applications"), IsEmpty());
  // The refusal comes after unpacking, because the digest can be compared only once the launcher
  // has been read; the installed bundle must still be the old one.
  EXPECT_EQ(read_file(*layout.bundle / "Contents/Sealed/data"), "old sealed");

  EXPECT_THAT(log.records(), IsEmpty());

  // Swapped, but the old bundle could not be parked: it goes with the scratch folder.
  FaultyFiles faulty;
  // The exchange itself goes through here, so the first rename is the one that parks the old
  // bundle at the superseded path. Its failure comes after the new launcher is installed, and so
  // it is a warning and not an error.
  faulty.rename_errno = {{1, EXDEV}};
  // Stacked on the faulty service, so a call passes the permission rules first, then the chosen
  // faults, then reaches the system.
  NotRootFiles not_root_over_faulty(faulty);
  hm_platform::ScopedFileService faults(not_root_over_faulty);
  auto installed = install_launcher(layout, release_naming(kNewLauncher), archive(sealed));
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(read_file(*layout.bundle / "Contents/Sealed/data"), "new sealed");
  EXPECT_THAT(scratch_folders(dir / "Applications"), IsEmpty());
  EXPECT_FALSE(fs::exists(dir / "Applications/Hollowmere.app.old"));
  // After the exchange the old bundle stands where the new one was unpacked, inside the scratch
  // folder, so the warning names that path as the source.
  const fs::path parked = scratch() / "Hollowmere.app";
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, kTarget,
                                    "the old bundle could not be moved from " + parked.string() +
                                        " to " + dir.path().string() +
                                        "/Applications/Hollowmere.app.old: Invalid cross-device "
                                        "link"}));
  fs::permissions(*layout.bundle / "Contents/Sealed", fs::perms(0755));
}

// A read-only volume: every call that would change a name fails, as it does on a read-only
// mount even for a name that is not there.
struct ReadOnlyFiles : hm_platform::ForwardingFileService {
  ReadOnlyFiles() : ForwardingFileService(hm_platform::system_files()) {}
  // Shared by the calls that return nothing on success; those returning a bool have another result
  // type and build the same error themselves.
  static hm_core::Result<void> refused() { return hm_core::fail(hm_core::system_error(EROFS)); }
  // Fails for a missing name too, so the sweep cannot learn from this answer that nothing was
  // there and has to find that out in some other way.
  hm_core::Result<bool> remove_file(const fs::path&) override {
    return hm_core::fail(hm_core::system_error(EROFS));
  }
  hm_core::Result<void> remove_folder(const fs::path&) override { return refused(); }
  hm_core::Result<void> rename(const fs::path&, const fs::path&) override { return refused(); }
  hm_core::Result<bool> make_folder(const fs::path&) override {
    return hm_core::fail(hm_core::system_error(EROFS));
  }
};

// Only something that is there and stays is a leftover worth a warning.
TEST(SelfUpdateSweep, NothingThereIsNoLeftoverWhereNothingCanBeRemoved) {
  TempDir dir;
  struct Case {
    std::string what;
    bool read_only;
    std::function<void(const fs::path& applications)> make;
    bool left_over;
  };
  // In the first case a path below a plain file cannot exist, and the system reports that
  // differently from a missing name; the sweep must treat both as nothing there. The last two
  // differ only in the old bundle, which alone decides whether there is a warning.
  const Case cases[] = {
      {"an applications folder that is a file", false,
       [](const fs::path& applications) { write_file(applications, "not a folder"); }, false},
      {"a read-only applications folder", true,
       [](const fs::path& applications) {
         write_file(applications / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", "x");
       },
       false},
      {"a read-only applications folder with an old bundle in it", true,
       [](const fs::path& applications) {
         write_file(applications / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", "x");
         write_file(applications / "Hollowmere.app.old/Contents/MacOS/hollowmere-launcher", "x");
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path applications = dir / std::to_string(++n) / "Applications";
    // Only the parent is made, because the case itself decides whether "Applications" becomes a
    // folder or a file.
    fs::create_directories(applications.parent_path());
    c.make(applications);
    const InstallLayout layout = InstallLayout::bundled(applications, dir / "data");
    const fs::path old = applications / "Hollowmere.app.old";
    ReadOnlyFiles read_only;
    // Filled only for the read-only cases, so the others use the system's service. It is declared
    // after `read_only` and therefore destroyed first, which ends the swap while the service it
    // refers to still exists.
    std::optional<hm_platform::ScopedFileService> swap;
    if (c.read_only) swap.emplace(read_only);
    LogCapture log;
    sweep_old_launcher(layout);
    if (c.left_over) {
      EXPECT_THAT(log.records(),
                  ElementsAre(LogRecord{
                      Level::warn, kTarget,
                      old.string() + " is left over from an update: " + "Read-only file system"}));
      EXPECT_TRUE(fs::exists(old));
    } else {
      EXPECT_THAT(log.records(), IsEmpty());
    }
  }
}

TEST(SelfUpdateRelaunch, StartsTheInstalledLauncherWithTheArgumentsAndDoesNotWait) {
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir / "Applications", dir / "data");
  // The launcher tells its arguments through a fifo, so the test waits on it, not on time.
  ASSERT_EQ(::mkfifo((dir / "told").c_str(), 0600), 0);
  // Each argument is written in brackets of its own, so a change in splitting shows: "a b" passed
  // on whole gives [a b], and split it would give [a][b].
  write_file(layout.executable, "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done > '" +
                                    (dir / "told").string() + "'\n");
  fs::permissions(layout.executable, fs::perms(0755));
  const std::vector<std::string> arguments = {"--channel", "test", "--relaunched", "--", "a b"};
  auto started = relaunch(layout, arguments);
  ASSERT_TRUE(started) << started.error().to_string();
  // Opening the fifo waits for the script to open the other end, and reading ends when the script
  // closes it, so the whole text has arrived by then.
  EXPECT_EQ(read_file(dir / "told"), "[--channel][test][--relaunched][--][a b]");

  // The bundle is still there but its executable is not. Although relaunch does not wait for the
  // launcher, a start that fails must still come back to the caller as an error.
  fs::remove(layout.executable);
  auto missing = relaunch(layout, arguments);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "starting " + layout.bundle->string() + ": No such file or directory");
}

TEST(SelfUpdateExecutable, ReplacesALauncherWithoutABundleByRenameOrCopy) {
  // The same outcome is expected whether the staged file can be renamed into place or, as across
  // two volumes, has to be copied.
  for (const bool rename_fails : {false, true}) {
    SCOPED_TRACE(rename_fails ? "copied" : "renamed");
    TempDir dir;
    // Without a bundle the staged file is the new executable itself and not an archive, and the
    // swap works on that single file.
    const InstallLayout layout{dir / "bin/hollowmere-launcher", dir / "data", std::nullopt};
    write_file(layout.executable, kOldLauncher);
    write_file(dir / "staged", kNewLauncher);
    write_file(dir / "bin/hollowmere-launcher.old", "older still");
    FaultyFiles faulty;
    // Rename 1 moves the old executable aside and rename 2 brings in the new one, so failing the
    // second with EXDEV leads to the copy.
    if (rename_fails) faulty.rename_errno = {{2, EXDEV}};
    hm_platform::ScopedFileService swap(faulty);
    auto installed = install_launcher(layout, release_naming(kNewLauncher), dir / "staged");
    ASSERT_TRUE(installed) << installed.error().to_string();
    EXPECT_EQ(read_file(layout.executable), kNewLauncher);
    // Neither file was made runnable by the test, so the mode has to come from the update.
    EXPECT_EQ(fs::status(layout.executable).permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(dir / "bin/hollowmere-launcher.old"), kOldLauncher);
    // Gone on both ways: a rename takes the staged file with it, and after a copy it is removed.
    EXPECT_FALSE(fs::exists(dir / "staged"));
  }
}

// The new launcher can be neither renamed nor copied into place: the old one goes back to its
// name, and only when that fails too is it left at its ".old" path, with the error saying so.
TEST(SelfUpdateExecutable, AReplacementThatCannotBePlacedPutsTheOldLauncherBackOrSaysItCouldNot) {
  struct Case {
    std::string what;
    std::map<int, int> rename_errno;  // 1: aside, 2: into place, 3: back
    std::string error;                // after the temporary folder's path
    std::string at_name, at_old;      // the launchers left at each name ("" for none)
  };
  // The first case expects the copy's reason, no space left, and not the rename's, since the copy
  // was the last attempt to place the new launcher. In the second, the failed way back takes over
  // the message because it decides where the old launcher now is.
  const Case cases[] = {
      {"put back",
       {{2, EXDEV}},
       "copying {dir}/staged to {dir}/bin/hollowmere-launcher: No space left on device",
       kOldLauncher,
       ""},
      {"not put back",
       {{2, EXDEV}, {3, EIO}},
       "putting {dir}/bin/hollowmere-launcher.old back after the new one could not be moved into "
       "place: Input/output error",
       "",
       kOldLauncher},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const InstallLayout layout{dir / "bin/hollowmere-launcher", dir / "data", std::nullopt};
    write_file(layout.executable, kOldLauncher);
    write_file(dir / "staged", kNewLauncher);
    FaultyFiles faulty;
    faulty.rename_errno = c.rename_errno;
    // Set in both cases, so the copy that follows the failed second rename cannot save the update.
    faulty.copy_errno = ENOSPC;
    hm_platform::ScopedFileService swap(faulty);
    auto installed = install_launcher(layout, release_naming(kNewLauncher), dir / "staged");
    ASSERT_FALSE(installed);
    std::string expected = c.error;
    // The temporary folder's path is known only at run time, so each "{dir}", five characters
    // long, is filled in here. The search starts over after every replacement and ends when none
    // is left.
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
      expected.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(installed.error().to_string(), expected);
    // A missing file reads as empty text, so the "" in a case matches a name at which nothing is
    // left.
    auto contents = [](const fs::path& path) {
      return fs::exists(path) ? read_file(path) : std::string();
    };
    EXPECT_EQ(contents(layout.executable), c.at_name);
    EXPECT_EQ(contents(dir / "bin/hollowmere-launcher.old"), c.at_old);
    // The new launcher is still staged for the next run to try again.
    EXPECT_EQ(read_file(dir / "staged"), kNewLauncher);
  }
}

}  // namespace
}  // namespace hm_update::self_update
