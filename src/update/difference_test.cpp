#include "update/difference.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>

#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"
#include "wire/name_fold.hpp"

namespace hm_update::difference {
namespace {

namespace fs = std::filesystem;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::make_device;
using hm_testing::make_pipe;
using hm_testing::make_socket;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Level = hm_core::log::Level;

RelativePath path(std::string_view text) { return must(RelativePath::parse(text)); }

// Digest and size both come from `content`, so an expected entry equals the release's only when
// path and text are the same.
FileEntry entry(std::string_view at, std::string_view content) {
  return FileEntry{path(at), Digest::of_bytes(content), content.size()};
}

// The old release is recorded as installed; the new one changes, adds and drops files.
class PlanTest : public ::testing::Test {
 protected:
  // From old to new, game changes at the same length, data/c.pak is added, data/gone.pak is
  // dropped and the other three stay as they were. An undisturbed, non-verifying plan therefore
  // fetches two files, counts three as right and removes one.
  PlanTest() {
    old_.game = "game";
    old_.files = {{"game", "game 1"},
                  {"data/a.pak", "aaaa"},
                  {"data/b.pak", "bbbb"},
                  {"data/gone.pak", "gone"},
                  {"notes.txt", "notes"}};
    new_.version = "2026.09.18.2";
    new_.game = "game";
    new_.files = {{"game", "game 2"},
                  {"data/a.pak", "aaaa"},
                  {"data/b.pak", "bbbb"},
                  {"data/c.pak", "cccc"},
                  {"notes.txt", "notes"}};
    // The record is taken and the files written from the same list, so every recorded file starts
    // out present with its recorded size and content.
    record_ = Installed::of(old_.release(), Channel::Stable);
    for (const auto& [at, content] : old_.files) write_file(root() / at, content);
  }

  const fs::path& root() const { return layout_.root; }
  // The release is built afresh on each call, so edits a test makes to new_.files or record_ count
  // in the next plan. No survey is passed: with a record of five files the empty span does not
  // fit, and a plan that trusts the record sweeps the files itself.
  Plan plan_of(bool verify, bool with_record = true) {
    return must(plan(with_record ? std::optional(record_) : std::nullopt, new_.release(), layout_,
                     verify, launcher_));
  }

  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  ReleaseFiles old_;
  ReleaseFiles new_;
  // A placeholder: members are initialised before the constructor body runs, and old_ has no files
  // until then. The body assigns the real record.
  Installed record_ =
      Installed::of(ReleaseFiles{.files = {{"x", "x"}}, .game = "x"}.release(), Channel::Stable);
  // Must match the digest of the launcher in new_.release(); otherwise plans would also ask for
  // the launcher to be replaced, and the comparison with a nullopt launcher would fail.
  Digest launcher_ = Digest::of_bytes(std::string_view("launcher executable 1"));
};

TEST_F(PlanTest, TrustsTheRecordForFilesOfTheRecordedSize) {
  write_file(root() / "data/a.pak", "AAAA");  // other content, same size: not looked at
  write_file(root() / "data/b.pak", "bb");    // wrong size: fetched again
  write_file(root() / "stray.txt", "?");      // unrecorded: invisible
  fs::remove(root() / "notes.txt");           // deleted by hand: fetched, not removed

  const Plan result = plan_of(false);
  // Only data/a.pak counts as right: its size fits, so it is given the recorded digest, which the
  // new release shares. The game file also has its recorded size, but the release wants another
  // digest, so it is fetched. The bytes are those of data/b.pak, data/c.pak, game and notes.txt,
  // 19 in all.
  EXPECT_EQ(result, (Plan{
                        .launcher = std::nullopt,
                        .fetch = {entry("data/b.pak", "bbbb"), entry("data/c.pak", "cccc"),
                                  entry("game", "game 2"), entry("notes.txt", "notes")},
                        .remove = {path("data/gone.pak")},
                        .already_right = 1,
                        .fetch_bytes = 4 + 4 + 6 + 5,
                    }));
}

// A start surveys the recorded files before it plans; the plan takes that look instead of a
// second sweep, and sweeps afresh only when the look does not fit the record (or verifies).
TEST_F(PlanTest, TakesTheSurveysLookAtTheRecordedFilesInsteadOfSweepingAgain) {
  // Disk and record agree on everything; the survey saw data/b.pak short and notes.txt gone.
  std::vector<Found> surveyed(record_.files.size(), Found{.present = true, .right_size = true});
  // Entries of the survey belong to record_.files by index, so the two files are looked up by path
  // instead of assuming where the record puts them.
  for (std::size_t i = 0; i < record_.files.size(); ++i) {
    if (record_.files[i].path == path("data/b.pak")) surveyed[i].right_size = false;
    if (record_.files[i].path == path("notes.txt")) surveyed[i] = Found{};
  }
  // Both data/b.pak and notes.txt are whole on disk, so their being fetched shows that the survey
  // was believed and no sweep took its place.
  const Plan taken = must(plan(record_, new_.release(), layout_, false, launcher_, surveyed));
  EXPECT_EQ(taken.fetch, (std::vector{entry("data/b.pak", "bbbb"), entry("data/c.pak", "cccc"),
                                      entry("game", "game 2"), entry("notes.txt", "notes")}));
  EXPECT_EQ(taken.already_right, 1u);

  // A fresh sweep finds the disk intact. A survey of two entries for five files is dropped whole,
  // not used for the first two, so it must give this same plan.
  const Plan swept = plan_of(false);
  EXPECT_EQ(
      must(plan(record_, new_.release(), layout_, false, launcher_, std::span(surveyed).first(2))),
      swept);
  // A verifying plan hashes the files and does not consult the survey, so the survey's wrong
  // claims make no difference.
  EXPECT_EQ(must(plan(record_, new_.release(), layout_, true, launcher_, surveyed)), plan_of(true));
  EXPECT_EQ(swept.fetch, (std::vector{entry("data/c.pak", "cccc"), entry("game", "game 2")}));
}

TEST_F(PlanTest, VerificationHashesEveryFileAndRemovesStraysInTheReleasesFolders) {
  write_file(root() / "data/a.pak", "AAAA");
  write_file(root() / "data/b.pak", "bb");
  write_file(root() / "data/stray.pak", "?");      // in a folder of the release's: goes
  write_file(root() / "data/deep/er/stray", "?");  // however deep
  // The game's own files beside the release's, in the data root: they stay.
  write_file(root() / "stray.txt", "?");
  write_file(root() / "saves/slot1.sav", "a saved game");
  fs::create_directories(root() / "settings");
  fs::remove(root() / "notes.txt");
  // The launcher's own places are never entered, so nothing in them is removed.
  write_file(root() / "install.json", "{}");
  write_file(root() / "pending.json", "{}");
  write_file(root() / "logs/hollowmere.log", "log");
  write_file(root() / ".staging/blob", "blob");
  write_file(root() / "logsx", "not the launcher's");
  // The record of signed pointers taken sits at the top as well, so it stays like the game's.
  write_file(root() / "signatures.json", "{}");

  LogCapture log;
  const Plan result = plan_of(true);
  EXPECT_EQ(result.fetch, (std::vector{entry("data/a.pak", "aaaa"), entry("data/b.pak", "bbbb"),
                                       entry("data/c.pak", "cccc"), entry("game", "game 2"),
                                       entry("notes.txt", "notes")}));
  EXPECT_EQ(result.remove, (std::vector{path("data/deep/er/stray"), path("data/gone.pak"),
                                        path("data/stray.pak")}));
  EXPECT_EQ(result.already_right, 0u);
  EXPECT_THAT(log.records(),
              Contains(LogRecord{Level::info, "hm_update::difference",
                                 "leaving alone what no release uses: logsx, saves/slot1.sav, "
                                 "settings, signatures.json, stray.txt"}));
}

// The file "maps" has no slash, so its whole name is compared with the top-level folders, and
// "maps" is one because of maps/one.map. Likewise "old" counts through the record alone, which
// makes the unrecorded old/stray removable too.
TEST_F(PlanTest, VerificationRemovesWhatStandsWhereTheReleasesFolderGoes) {
  new_.files.emplace("maps/one.map", "map");
  write_file(root() / "maps", "a file where the release puts a folder");
  record_.files.push_back(entry("old/retired.pak", "retired"));
  write_file(root() / "old/retired.pak", "retired");  // a folder of the record's
  write_file(root() / "old/stray", "?");
  EXPECT_EQ(plan_of(true).remove, (std::vector{path("data/gone.pak"), path("maps"),
                                               path("old/retired.pak"), path("old/stray")}));
}

// The files are on disk, some with the right content, but with neither a record nor hashing the
// plan knows nothing of them: it can neither count them as right nor remove them.
TEST_F(PlanTest, WithoutRecordOrVerificationEverythingIsFetched) {
  const Plan result = plan_of(false, false);
  EXPECT_EQ(result.fetch.size(), new_.files.size());
  EXPECT_THAT(result.remove, IsEmpty());
  EXPECT_EQ(result.already_right, 0u);
}

// The walk reports a missing data root as an empty one, not as a failure. The record still names
// data/gone.pak, yet a verifying plan removes only what the walk found.
TEST_F(PlanTest, VerificationWithNoDataRootFetchesEverything) {
  fs::remove_all(root());
  const Plan result = plan_of(true);
  EXPECT_EQ(result.fetch.size(), new_.files.size());
  EXPECT_THAT(result.remove, IsEmpty());
}

// Files "a" and "b" share a digest, so their 12 bytes are counted once, then 5 for "other" and 6
// for "game 2".
TEST_F(PlanTest, SharedContentCountsOnceTowardTheBytes) {
  new_.files = {{"a", "same content"}, {"b", "same content"}, {"c", "other"}, {"game", "game 2"}};
  const Plan result = plan_of(false, false);
  EXPECT_EQ(result.fetch_bytes, 12u + 5u + 6u);
}

TEST_F(PlanTest, TheLauncherIsReplacedExactlyWhenItsDigestDiffers) {
  EXPECT_EQ(plan_of(false).launcher, std::nullopt);
  launcher_ = Digest::of_bytes(std::string_view("some other launcher"));
  EXPECT_EQ(plan_of(false).launcher, new_.release().launcher);
  // The record's launcher plays no part.
  record_.launcher.sha256 = launcher_;
  EXPECT_EQ(plan_of(false).launcher, new_.release().launcher);
}

TEST_F(PlanTest, AReleaseNamingTheLaunchersOwnPlacesIsRefusedFirst) {
  // The data root is a file, so the walk would fail: the guard must come before it.
  fs::remove_all(root());
  write_file(root(), "not a folder");
  for (const char* owned : {"install.json", "pending.json", "logs/x.log", ".staging/abc"}) {
    SCOPED_TRACE(owned);
    new_.files.emplace(owned, "x");
    // Calls plan directly because the test needs the error itself. Verification is on so that a
    // walk would be attempted if the guard did not return first.
    const auto result = plan(record_, new_.release(), layout_, true, launcher_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("the release names {}, which belongs to the install and is no "
                          "release's to write",
                          owned));
    // Taken out again so that the next round's release names only its own reserved path, which the
    // message must quote.
    new_.files.erase(owned);
  }
}

// The log file is present with its recorded size and the new release does not name it, which would
// normally put it in `remove`. Skipping the launcher's own paths when the record is read is what
// keeps it out.
TEST_F(PlanTest, ARecordNamingTheLaunchersOwnFilesNeverHasThemRemoved) {
  write_file(root() / "logs/hollowmere.log", "log");
  record_.files.push_back(entry("logs/hollowmere.log", "log"));
  EXPECT_EQ(plan_of(false).remove, std::vector{path("data/gone.pak")});
}

TEST_F(PlanTest, VerificationRemovesEmptyFoldersTheReleaseHasNoFileIn) {
  fs::create_directories(root() / "old/deeper");  // only an empty folder inside: both go
  fs::create_directories(root() / "data/c.pak");  // where the release wants a file
  fs::create_directories(root() / "maps");        // emptied, and the release puts a file in it
  new_.files.emplace("maps/one.map", "map");
  fs::create_directories(root() / "logs/empty");  // the launcher's own: never entered
  const Plan result = plan_of(true);
  // "old" is no folder of the release's or the record's, so it is the game's own.
  EXPECT_EQ(result.remove, (std::vector{path("data/c.pak"), path("data/gone.pak")}));
  // Only the innermost folder is planned for removal: data/old holds an entry, so the walk does
  // not report it as empty.
  fs::create_directories(root() / "data/old/deeper");
  EXPECT_EQ(plan_of(true).remove,
            (std::vector{path("data/c.pak"), path("data/gone.pak"), path("data/old/deeper")}));
  // Without verification nothing but recorded files is looked at.
  EXPECT_EQ(plan_of(false).remove, std::vector{path("data/gone.pak")});
}

// A disk that takes names alike when they fold alike, as macOS volumes do by default: a status
// asked for one spelling finds the entry made under another.
class FoldingFiles : public hm_platform::ForwardingFileService {
 public:
  FoldingFiles() : ForwardingFileService(hm_platform::system_files()) {}

  // Only status queries are answered by folded name. Listings still give the names as they are on
  // disk, so the walk reports "Data/a.pak" while a query for "data/a.pak" succeeds, which is the
  // pair of facts the plan needs to match them.
  hm_core::Result<hm_platform::Status> status_followed(const fs::path& path) override {
    return target().status_followed(spelled_on_disk(path));
  }
  hm_core::Result<hm_platform::Status> status(const fs::path& path) override {
    return target().status(spelled_on_disk(path));
  }

 private:
  fs::path spelled_on_disk(const fs::path& path) {
    fs::path at = path.root_path();
    for (const auto& component : path.relative_path()) {
      fs::path next = at / component;
      if (auto names = target().list(at)) {
        for (const auto& entry : *names) {
          if (hm_wire::fold_name(entry.name) == hm_wire::fold_name(component.native()))
            next = at / entry.name;
        }
      }
      at = std::move(next);
    }
    return at;
  }
};

// Both ways names may differ are covered: letter case in a folder name, and composed against
// decomposed accents in a file name.
TEST_F(PlanTest, VerificationTakesAnotherSpellingForTheReleasesFileWhereTheDiskDoes) {
  // On disk under the spellings an earlier release used.
  fs::rename(root() / "data", root() / "Data");
  write_file(root() / "cafe\xCC\x81.txt", "menu");  // é decomposed
  new_.files.emplace("caf\xC3\xA9.txt", "menu");    // é precomposed
  {
    FoldingFiles folding;
    // Declared after `folding` so that it is destroyed first, while the service it points the
    // program at still exists. The block's end matters too: the plan after it must see the real
    // disk.
    hm_platform::ScopedFileService swap(folding);
    const Plan result = plan_of(true);
    EXPECT_EQ(result.fetch, (std::vector{entry("data/c.pak", "cccc"), entry("game", "game 2")}));
    // The release has no file that folds to this one, so it stays a stray under the spelling on
    // disk. It may be removed because "Data" folds to the release's "data".
    EXPECT_EQ(result.remove, std::vector{path("Data/gone.pak")});
    // data/a.pak, data/b.pak, notes.txt and the accented file, three of them found under another
    // spelling.
    EXPECT_EQ(result.already_right, 4u);
  }
  // A disk that tells the spellings apart holds strays and misses the release's files (the one
  // at the top of the data root is left to the game).
  const Plan result = plan_of(true);
  // Only notes.txt is found under the release's own spelling with the right content. This half
  // needs a temporary directory on a disk that tells spellings apart.
  EXPECT_EQ(result.already_right, 1u);
  EXPECT_EQ(result.remove,
            (std::vector{path("Data/a.pak"), path("Data/b.pak"), path("Data/gone.pak")}));
}

// Stands where a player's machine differs from a root test's: the files and folders named cannot
// be read.
// Every open is noted, and one of anything but a regular file fails the test (opening a pipe
// would wait for ever for a writer).
class UnreadableFiles : public hm_platform::ForwardingFileService {
 public:
  explicit UnreadableFiles(std::set<fs::path> unreadable)
      : ForwardingFileService(hm_platform::system_files()), unreadable_(std::move(unreadable)) {}

  hm_core::Result<hm_platform::File> open(const fs::path& path,
                                          hm_platform::OpenMode mode) override {
    {
      std::lock_guard lock(lock_);
      opened_.insert(path);
    }
    const auto status = target().status(path);
    if (status && status->kind != hm_platform::Kind::regular) {
      ADD_FAILURE() << path << " is no regular file, and was opened";
      return hm_core::fail(hm_core::system_error(ENXIO));
    }
    if (unreadable_.contains(path)) return hm_core::fail(hm_core::system_error(EACCES));
    return ForwardingFileService::open(path, mode);
  }
  hm_core::Result<std::vector<hm_platform::FolderEntry>> list(const fs::path& folder) override {
    if (unreadable_.contains(folder)) return hm_core::fail(hm_core::system_error(EACCES));
    return ForwardingFileService::list(folder);
  }

  std::set<fs::path> opened() const {
    std::lock_guard lock(lock_);
    return opened_;
  }

 private:
  std::set<fs::path> unreadable_;
  mutable std::mutex lock_;
  std::set<fs::path> opened_;
};

// What a plan reads and what it decides, verifying or not, when the data root holds what a
// player's machine may: files and folders that cannot be read, and pipes, sockets and devices,
// strays or standing where a release's file or folder goes. A verifying plan opens nothing but what
// stands at a release path: a stray goes, and the game's own files stay, whatever they hold.
TEST_F(PlanTest, VerifyingReadsOnlyTheReleasesFilesAndJudgesSpecialFilesByTheirType) {
  new_.files.emplace("maps/one.map", "map");
  new_.files.emplace("data/deep/er.pak", "deeper");
  struct Plans {
    std::vector<std::string> fetch;   // besides data/c.pak, data/deep/er.pak, game, maps/one.map
    std::vector<std::string> remove;  // besides data/gone.pak
  };
  const struct {
    const char* name;
    std::function<void(const fs::path& root)> machine;
    std::vector<std::string> unreadable;
    Plans verified;
    Plans trusted;             // without verifying, from the record
    std::string warning = "";  // logged when verifying ({root} the data root)
    std::string failure = "";  // of the verifying plan, when it fails
  } cases[] = {
      {"an unreadable stray in a folder of the release's",
       [](const fs::path& root) { write_file(root / "data/stray.tmp", "?"); },
       {"data/stray.tmp"},
       {{}, {"data/stray.tmp"}},
       {}},
      {"an unreadable file of the game's own",
       [](const fs::path& root) { write_file(root / "saves/slot.sav", "a saved game"); },
       {"saves/slot.sav"},
       {},
       {}},
      {"an unreadable release file",
       nullptr,
       {"data/a.pak"},
       {{"data/a.pak"}, {}},
       {},
       "opening {root}/data/a.pak: Permission denied; it is fetched again"},
      {"an unreadable file the record names and the release does not",
       nullptr,
       {"data/gone.pak"},
       {},
       {}},
      {"an unreadable folder of the game's own",
       [](const fs::path& root) { write_file(root / "saves/old/slot.sav", "a saved game"); },
       {"saves/old"},
       {},
       {},
       "reading {root}/saves/old: Permission denied; it is left alone"},
      {"an unreadable folder in a folder of the release's",
       [](const fs::path& root) { write_file(root / "data/old/stray.tmp", "?"); },
       {"data/old"},
       {},
       {},
       "",
       "reading {root}/data/old: Permission denied"},
      {"a pipe as a stray",
       [](const fs::path& root) { make_pipe(root / "data/pipe"); },
       {},
       {{}, {"data/pipe"}},
       {}},
      {"a socket as a stray",
       [](const fs::path& root) { make_socket(root / "data/socket"); },
       {},
       {{}, {"data/socket"}},
       {}},
      {"a device as a stray",
       [](const fs::path& root) { make_device(root / "data/null"); },
       {},
       {{}, {"data/null"}},
       {}},
      {"a pipe among the game's own files",
       [](const fs::path& root) { make_pipe(root / "saves/pipe"); },
       {},
       {},
       {}},
      {"a pipe where a release folder goes",
       [](const fs::path& root) { make_pipe(root / "maps"); },
       {},
       {{}, {"maps"}},
       {}},
      {"a socket where a release folder goes",
       [](const fs::path& root) { make_socket(root / "data/deep"); },
       {},
       {{}, {"data/deep"}},
       {}},
      {"a device where a release folder goes",
       [](const fs::path& root) { make_device(root / "data/deep"); },
       {},
       {{}, {"data/deep"}},
       {}},
      {"a pipe where a release file goes",
       [](const fs::path& root) {
         fs::remove(root / "notes.txt");
         make_pipe(root / "notes.txt");
       },
       {},
       {{"notes.txt"}, {}},
       {{"notes.txt"}, {}}},
  };
  const auto paths = [](std::vector<std::string> texts, std::vector<std::string> always) {
    texts.insert(texts.end(), always.begin(), always.end());
    std::ranges::sort(texts);
    std::vector<RelativePath> sorted;
    for (const auto& text : texts) sorted.push_back(path(text));
    return sorted;
  };
  const auto fetched = [](const Plan& plan) {
    std::vector<RelativePath> fetch;
    for (const auto& file : plan.fetch) fetch.push_back(file.path);
    return fetch;
  };
  std::set<fs::path> release_paths;
  for (const auto& [at, content] : new_.files) release_paths.insert(root() / at);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    for (const auto& [at, content] : old_.files) write_file(root() / at, content);
    if (c.machine) {
      ASSERT_NO_FATAL_FAILURE(c.machine(root()));
    }
    std::set<fs::path> unreadable;
    for (const auto& at : c.unreadable) unreadable.insert(root() / at);
    UnreadableFiles files(unreadable);
    hm_platform::ScopedFileService swap(files);

    const auto with_root = [&](std::string text) {
      if (const auto at = text.find("{root}"); at != std::string::npos) {
        text.replace(at, 6, root().native());
      }
      return text;
    };
    LogCapture log;
    if (!c.failure.empty()) {
      const auto failed = plan(record_, new_.release(), layout_, true, launcher_);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string(), with_root(c.failure));
      continue;
    }
    const Plan verified = plan_of(true);
    EXPECT_EQ(fetched(verified),
              paths(c.verified.fetch, {"data/c.pak", "data/deep/er.pak", "game", "maps/one.map"}));
    EXPECT_EQ(verified.remove, paths(c.verified.remove, {"data/gone.pak"}));
    const auto opened = files.opened();
    EXPECT_TRUE(std::ranges::includes(release_paths, opened))
        << "opened what the release does not name";
    std::vector<LogRecord> warnings;
    for (const auto& record : log.records()) {
      if (record.level == Level::warn) warnings.push_back(record);
    }
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      EXPECT_THAT(warnings, ElementsAre(LogRecord{Level::warn, "hm_update::difference",
                                                  with_root(c.warning)}));
    }

    const Plan trusted = plan_of(false);
    EXPECT_EQ(fetched(trusted),
              paths(c.trusted.fetch, {"data/c.pak", "data/deep/er.pak", "game", "maps/one.map"}));
    EXPECT_EQ(trusted.remove, paths(c.trusted.remove, {"data/gone.pak"}));
    EXPECT_EQ(files.opened(), opened) << "a plan trusting the record read a file";
  }
}

// Writes no files, so the data root does not exist until a test puts something there.
class WalkTest : public ::testing::Test {
 protected:
  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  fs::path root_ = layout_.root;
};

TEST_F(WalkTest, LeavesLinksOddNamesAndSpecialFilesAlone) {
  write_file(root_ / "Game/data.pak", "data");
  write_file(dir_ / "outside/secret", "secret");
  fs::create_directory_symlink(dir_ / "outside", root_ / "Game/linked");
  fs::create_symlink(root_ / "Game/data.pak", root_ / "alias.pak");
  write_file(root_ / "Game/CON.txt", "device name");
  write_file(root_ / "trailing.", "dot");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);

  LogCapture log;
  const auto files = must(walk(layout_));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, path("Game/data.pak"));
  EXPECT_EQ(files[0].native, root_ / "Game/data.pak");

  const auto link_warning = [&](const fs::path& link) {
    return LogRecord{
        Level::warn, "hm_update::difference",
        link.string() + " is a symlink, which no release puts there; it is left alone"};
  };
  const auto name_warning = [&](const fs::path& file, std::string_view text, std::string_view why) {
    return LogRecord{Level::warn, "hm_update::difference",
                     fmt::format("{} cannot be named in a manifest: \"{}\" is no path inside the "
                                 "install: {}; it is left alone",
                                 file.string(), text, why)};
  };
  EXPECT_THAT(log.records(),
              UnorderedElementsAre(
                  link_warning(root_ / "Game/linked"), link_warning(root_ / "alias.pak"),
                  name_warning(root_ / "Game/CON.txt", "Game/CON.txt",
                               "a component is a name Windows reserves for a device"),
                  name_warning(root_ / "trailing.", "trailing.",
                               "a component ends in a dot or a space, which Windows drops")));

  // Asked for, the special files come apart from the regular ones, by their type alone.
  WalkExtras extras;
  EXPECT_EQ(must(walk(layout_, &extras)).size(), 1u);
  ASSERT_EQ(extras.special.size(), 1u);
  EXPECT_EQ(extras.special[0].path, path("pipe"));
  EXPECT_EQ(extras.special[0].native, root_ / "pipe");
}

// Only the data root itself is excused for being missing; a folder below it that cannot be found
// when listed makes the walk fail.
TEST_F(WalkTest, AMissingDataRootIsAnEmptyInstall) { EXPECT_THAT(must(walk(layout_)), IsEmpty()); }

// A file in place of the data root gives "Not a directory", which is not the same as missing, so
// it must not pass for an empty install.
TEST_F(WalkTest, AFolderThatCannotBeListedFails) {
  write_file(root_, "a file where the data root belongs");
  const auto files = walk(layout_);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().to_string(), "reading " + root_.string() + ": Not a directory");
}

TEST(HashEveryFile, HashesInOrderAndStopsAtAFailure) {
  TempDir dir;
  std::vector<DiskFile> files;
  for (int i = 0; i < 40; ++i) {
    const auto name = fmt::format("f{:02}", i);
    // Sizes run from 0 to 39000 bytes, so the parallel hashes need not finish in order. No two
    // files have the same content, since those sharing a letter differ in length, so a digest put
    // in the wrong place would show.
    write_file(dir / name, std::string(i * 1000, static_cast<char>('a' + i % 26)));
    files.push_back({path(name), dir / name});
  }
  const auto hashed = must(hash_every_file(files));
  ASSERT_EQ(hashed.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(hashed[i].path, files[i].path);
    EXPECT_EQ(hashed[i].digest, must(Digest::of_file(files[i].native)));
  }

  // With a single file gone, the error is the same whichever thread meets it and however many
  // other files were skipped by then.
  fs::remove(dir / "f17");
  const auto failed = hash_every_file(files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "opening " + (dir / "f17").string() + ": No such file or directory");
}

TEST(IsInside, ResolvesTheParentAndTheRoot) {
  TempDir dir;
  const fs::path root = dir / "root";
  write_file(root / "a/file", "x");
  write_file(dir / "outside/file", "x");
  fs::create_directory_symlink(dir / "outside", root / "out");
  fs::create_directory_symlink(root / "a", root / "a-again");
  fs::create_directory_symlink(root, dir / "root-link");

  struct Case {
    fs::path root;
    fs::path path;
    bool inside;
  };
  // Only the parent is resolved, so the last component need not exist, as with root/file. That is
  // also why root/out is inside although it links outside, while root/out/file is not: its parent
  // resolves to the outside folder. A bare "relative" has no parent and is not inside.
  const Case cases[] = {
      {root, root / "file", true},
      {root, root / "a/file", true},
      {root, root / "a-again/file", true},
      {root, root / "out/file", false},
      {root, root / "out", true},  // the link itself lies inside
      {dir / "root-link", root / "a/file", true},
      {root, dir / "outside/file", false},
      {root, "relative", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(must(is_inside(c.root, c.path)), c.inside);
  }

  // A parent that does not exist cannot be placed, so the answer is an error and not false.
  const auto no_parent = is_inside(root, root / "missing/file");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(),
            "resolving " + (root / "missing").string() + ": No such file or directory");
  // The root is resolved before the path is looked at, so the error names the root even though the
  // path's own parent exists.
  const auto no_root = is_inside(dir / "nowhere", root / "a/file");
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().to_string(),
            "resolving " + (dir / "nowhere").string() + ": No such file or directory");
}

}  // namespace
}  // namespace hm_update::difference
