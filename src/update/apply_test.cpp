#include "update/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <set>
#include <string>

#include "support/file_flag.hpp"
#include "support/folding_files.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/free_space.hpp"
#include "update/name_fold.hpp"
#include "update/state.hpp"

namespace hm_update::apply {
namespace {

namespace fs = std::filesystem;
using hm_testing::Answer;
using hm_testing::game_files;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Level = hm_core::log::Level;

RelativePath path(std::string_view text) { return must(RelativePath::parse(text)); }
Digest digest_of(std::string_view content) { return Digest::of_bytes(content); }
std::string blob_name(std::string_view content) { return digest_of(content).to_string(); }

// ---------------------------------------------------------------------------------------------
// The download stage

TEST(Wanted, HoldsEachContentOnceAndTheLauncherContentOfThePlatform) {
  ReleaseFiles files{.files = {{"a", "same"}, {"b", "same"}, {"c", "other"}}, .game = "a"};
  const Release release = files.release();
  difference::Plan plan{.fetch = release.files};
  EXPECT_EQ(wanted(plan, release), (Wanted{{digest_of("same"), 4}, {digest_of("other"), 5}}));

  plan.launcher = release.launcher;
  EXPECT_EQ(wanted(plan, release), (Wanted{{digest_of("same"), 4},
                                           {digest_of("other"), 5},
                                           {digest_of(files.bootstrap), files.bootstrap.size()}}));
  files.platform = hm_core::Platform::WindowsX64;
  EXPECT_EQ(wanted(plan, files.release()),
            (Wanted{{digest_of("same"), 4},
                    {digest_of("other"), 5},
                    {digest_of(files.launcher), files.launcher.size()}}));
}

TEST(Wanted, TheLaterSizeOfADigestStands) {
  const Digest shared = digest_of("x");
  difference::Plan plan{.fetch = {{path("a"), shared, 1}, {path("b"), shared, 9}}};
  EXPECT_EQ(wanted(plan, ReleaseFiles{.files = {{"a", "x"}}, .game = "a"}.release()),
            (Wanted{{shared, 9}}));
}

class StagingTest : public ::testing::Test {
 protected:
  StagingTest() { fs::create_directories(staging_); }

  void stage(std::string_view name, std::string_view content) {
    write_file(staging_ / name, content);
  }
  std::set<std::string> staged() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(staging_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  TempDir dir_;
  fs::path staging_ = dir_ / ".staging";
  Progress progress_;
};

TEST_F(StagingTest, KeepsWholeWantedBlobsAndSweepsEverythingElse) {
  const std::string good = "a good blob";
  const std::string damaged = "a damaged blob";
  const std::string short_one = "a blob of the wrong size";
  const std::string linked = "a blob that is a link";
  const std::string unwanted = "a blob no one wants";
  stage(blob_name(good), good);
  stage(blob_name(damaged), "a DAMAGED blob");
  stage(blob_name(short_one), "short");
  write_file(dir_ / "elsewhere", linked);
  fs::create_symlink(dir_ / "elsewhere", staging_ / blob_name(linked));
  stage(blob_name(unwanted), unwanted);
  stage(blob_name(good) + ".part", "half");
  const std::string upper = [&] {
    std::string name = blob_name(damaged);
    for (char& c : name) c = static_cast<char>(std::toupper(c));
    return name;
  }();
  stage(upper, damaged);
  stage("notes.txt", "debris");

  const Wanted wanted{{digest_of(good), good.size()},
                      {digest_of(damaged), damaged.size()},
                      {digest_of(short_one), short_one.size()},
                      {digest_of(linked), linked.size()},
                      {digest_of("never staged"), 12}};
  LogCapture log;
  const auto have = must(sweep_staging(staging_, wanted, progress_));
  EXPECT_EQ(have, std::set{digest_of(good)});
  EXPECT_EQ(staged(), std::set<std::string>{blob_name(good)});
  EXPECT_EQ(read_file(dir_ / "elsewhere"), linked);  // the link went, not what it named
  EXPECT_THAT(log.records(), IsEmpty());

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Verifying));
  EXPECT_EQ(seen.files_total, 4u);
  EXPECT_EQ(seen.files_done, 4u);
  EXPECT_EQ(seen.bytes_total, 0u);

  std::vector<Blob> expected{{digest_of(damaged), damaged.size()},
                             {digest_of(short_one), short_one.size()},
                             {digest_of(linked), linked.size()},
                             {digest_of("never staged"), 12}};
  std::sort(expected.begin(), expected.end(),
            [](const Blob& a, const Blob& b) { return a.digest < b.digest; });
  EXPECT_EQ(missing(wanted, have), expected);
}

TEST_F(StagingTest, AnEntryThatCannotBeRemovedIsAWarningOnly) {
  stage("stuck/inside", "x");  // a folder that is not empty cannot be swept
  LogCapture log;
  EXPECT_THAT(must(sweep_staging(staging_, {}, progress_)), IsEmpty());
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, "hm_update::apply",
                                    (staging_ / "stuck").string() +
                                        " is no blob this update wants, and was left in staging: "
                                        "Directory not empty"}));
}

TEST_F(StagingTest, AStagingFolderThatCannotBeListedFails) {
  fs::remove(staging_);
  const auto have = sweep_staging(staging_, {}, progress_);
  ASSERT_FALSE(have);
  EXPECT_EQ(have.error().to_string(),
            "reading " + staging_.string() + ": No such file or directory");
}

TEST(Room, TheUpdateNeedsItsBytesAndHalfAGibibyteMore) {
  struct Case {
    std::uint64_t total;
    std::uint64_t available;
    std::string failure;  // empty: there is room
  };
  const Case cases[] = {
      {1, kSpareRoom + 1, ""},
      {2'500'000'000, 2'500'000'000 + kSpareRoom, ""},
      {2'500'000'000, 2'500'000'000 + kSpareRoom - 1,
       "the update is 2.5 GB to download and /data has 3.0 GB free; 3.0 GB is the least it takes"},
      {100'000'000, 200'000'000,
       "the update is 0.1 GB to download and /data has 0.2 GB free; 0.6 GB is the least it takes"},
      {UINT64_MAX - 10, UINT64_MAX - 1,
       "the update is 18446744073.7 GB to download and /data has 18446744073.7 GB free; "
       "18446744073.7 GB is the least it takes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    const auto room = check_room(c.total, "/data", c.available);
    EXPECT_EQ(room ? "" : room.error().to_string(), c.failure);
  }
}

TEST(FreeSpace, AsksTheFileSystemOfThePath) {
  TempDir dir;
  EXPECT_GT(must(free_space(dir.path())), 0u);
  const auto missing_path = free_space(dir / "missing");
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().to_string(), "asking how much room is left on " +
                                                  (dir / "missing").string() +
                                                  ": No such file or directory");
  const auto with_nul = free_space(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().to_string(), std::string("/tmp\0/x cannot be asked about", 29));
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { fs::create_directories(staging_); }

  // `count` blobs of different contents, published on the origin, in digest order.
  std::vector<Blob> publish(int count) {
    std::vector<Blob> blobs;
    for (int i = 0; i < count; ++i) {
      const std::string content = fmt::format("blob {} {}", i, std::string(i * 1000, 'x'));
      ReleaseFiles::put_blob(origin_, content);
      contents_.emplace(digest_of(content), content);
      blobs.push_back(Blob{digest_of(content), content.size()});
    }
    std::sort(blobs.begin(), blobs.end(),
              [](const Blob& a, const Blob& b) { return a.digest < b.digest; });
    return blobs;
  }
  std::string url_path(const Blob& blob) const { return "blob/" + blob.digest.to_string(); }

  TempDir dir_;
  fs::path staging_ = dir_ / ".staging";
  TestOrigin origin_;
  Reader reader_{origin_.url(), [](std::chrono::milliseconds) {}};
  Progress progress_;
  std::map<Digest, std::string> contents_;
};

TEST_F(DownloadTest, BringsEveryBlobUnderItsFinalName) {
  const auto blobs = publish(20);
  std::uint64_t total = 0;
  for (const auto& blob : blobs) total += blob.size;
  progress_.begin(Phase::Downloading, blobs.size(), total);

  ASSERT_TRUE(download(reader_, blobs, staging_, progress_));
  std::map<std::string, std::string> expected;
  for (const auto& [digest, content] : contents_) expected.emplace(digest.to_string(), content);
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(staging_)) {
    found.emplace(entry.path().filename(), read_file(entry.path()));
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(progress_.files_done.load(), 20u);
  EXPECT_EQ(progress_.bytes_done.load(), total);
}

// The names of this process's download threads alive now.
std::set<std::string> download_threads() {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.starts_with("hm-download-")) names.insert(name);
  }
  return names;
}

TEST_F(DownloadTest, RunsOnSixNamedThreads) {
  const auto blobs = publish(8);
  const auto gate = origin_.gate();
  for (const auto& blob : blobs) origin_.script(url_path(blob), {Answer::serve().held(gate)});
  auto running =
      std::async(std::launch::async, [&] { return download(reader_, blobs, staging_, progress_); });
  // Six requests held at once: six threads are under way, each named before it asks.
  EXPECT_TRUE(gate->wait_for_arrivals(6));
  const auto names = download_threads();
  gate->open();
  EXPECT_TRUE(running.get());
  EXPECT_EQ(names, (std::set<std::string>{"hm-download-0", "hm-download-1", "hm-download-2",
                                          "hm-download-3", "hm-download-4", "hm-download-5"}));
}

TEST_F(DownloadTest, StopsStartingBlobsAfterTheFirstFailure) {
  const auto blobs = publish(8);
  // The first blob fails while five others are under way; the last two never start.
  const auto failing = origin_.gate();
  const auto others = origin_.gate();
  origin_.script(url_path(blobs[0]), {Answer::status(404).held(failing)});
  for (int i = 1; i <= 5; ++i) origin_.script(url_path(blobs[i]), {Answer::serve().held(others)});
  auto running =
      std::async(std::launch::async, [&] { return download(reader_, blobs, staging_, progress_); });
  EXPECT_TRUE(others->wait_for_arrivals(5));
  EXPECT_TRUE(failing->wait_for_arrivals(1));
  failing->open();
  // The failing thread ends only after it has told the others to stop; then they may finish.
  for (int i = 0; i < 60'000 && download_threads().size() == 6; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  others->open();

  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "GET /" + url_path(blobs[0]) +
                                            " after 1 attempts: the server answered with status "
                                            "404");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(read_file(staging_ / blobs[i].digest.to_string()), contents_[blobs[i].digest]);
  }
  EXPECT_EQ(origin_.requests(url_path(blobs[6])), 0);
  EXPECT_EQ(origin_.requests(url_path(blobs[7])), 0);
  EXPECT_EQ(progress_.files_done.load(), 5u);
}

TEST_F(DownloadTest, ABlobThatCannotBeRenamedIntoPlaceFails) {
  const auto blobs = publish(1);
  const fs::path final_path = staging_ / blobs[0].digest.to_string();
  write_file(final_path / "in the way", "x");  // a folder that is not empty
  const auto result = download(reader_, blobs, staging_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "renaming " + final_path.string() + ".part into place: Is a directory");
  EXPECT_EQ(progress_.files_done.load(), 0u);
  EXPECT_FALSE(fs::exists(final_path.string() + ".part"));
}

// ---------------------------------------------------------------------------------------------
// Applying

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    old_.game = "Game/hollowmere";
    old_.files = {{"Game/hollowmere", "game 1"},
                  {"Game/Data/levels.pak", "levels 1"},
                  {"Game/Data/same.pak", "unchanged"},
                  {"Game/Old/only-in-1.txt", "going away"},
                  {"readme.txt", "readme 1"}};
    new_ = old_;
    new_.version = "2026.09.18.2";
    new_.files = {{"Game/hollowmere", "game 2"},
                  {"Game/Data/levels.pak", "levels 2"},
                  {"Game/Data/same.pak", "unchanged"},
                  {"Game/Data/copy-a.pak", "shared content"},
                  {"Game/Data/copy-b.pak", "shared content"},
                  {"Game/New/copy-c.pak", "shared content"},
                  {"readme.txt", "readme 1"}};
    new_.publish(origin_);
  }

  // Installs `files` from nothing, as a first run would.
  void install_from_scratch(const ReleaseFiles& files) {
    files.publish(origin_);
    const Release release = files.release();
    const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
    must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  }

  difference::Plan plan_for(const ReleaseFiles& files, bool verify = false) {
    return must(difference::plan(must(Installed::read(layout_)), files.release(), layout_, verify,
                                 running_));
  }

  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  const fs::path& root_ = layout_.root;
  fs::path staging_ = layout_.root / ".staging";
  TestOrigin origin_;
  Reader reader_{origin_.url(), [](std::chrono::milliseconds) {}};
  Progress progress_;
  Digest running_ = digest_of("launcher executable 1");
  ReleaseFiles old_;
  ReleaseFiles new_;
};

TEST_F(InstallTest, BringsTheInstallToTheNextReleaseByteForByte) {
  install_from_scratch(old_);
  const auto plan = plan_for(new_);
  ASSERT_EQ(plan.remove, std::vector{path("Game/Old/only-in-1.txt")});

  LogCapture log;
  const auto kept = must(install(reader_, new_.release(), Channel::Test, plan, layout_, progress_));
  EXPECT_EQ(kept, std::nullopt);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_FALSE(fs::exists(root_ / "Game/Old"));  // emptied by the removal, so pruned
  EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_THAT(log.records(), IsEmpty());

  auto record = must(Installed::read(layout_));
  ASSERT_TRUE(record);
  auto expected = Installed::of(new_.release(), Channel::Test);
  expected.installed = record->installed;
  EXPECT_EQ(*record, expected);

  // The shared content came down once; the first file got the blob, the others copies.
  EXPECT_EQ(origin_.requests("blob/" + blob_name("shared content")), 1);
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root_ / "Game/New/copy-c.pak").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Applying));
  EXPECT_EQ(seen.files_total, plan.fetch.size() + 1);
  EXPECT_EQ(seen.files_done, plan.fetch.size() + 1);
  EXPECT_EQ(seen.bytes_total, 0u);
}

TEST_F(InstallTest, AFileMayBecomeAFolderAndAFolderAFile) {
  const struct {
    const char* name;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"folder to file",
       {{"Game/hollowmere", "game 1"}, {"Game/Data/levels.pak", "levels"}},
       {{"Game/hollowmere", "game 1"}, {"Game/Data", "now a file"}}},
      {"file to folder",
       {{"Game/hollowmere", "game 1"}, {"Game/Data", "a file"}},
       {{"Game/hollowmere", "game 1"}, {"Game/Data/levels.pak", "levels"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    ReleaseFiles before = old_;
    before.files = c.before;
    install_from_scratch(before);
    ReleaseFiles after = new_;
    after.files = c.after;
    after.publish(origin_);
    must(install(reader_, after.release(), Channel::Stable, plan_for(after), layout_, progress_));
    EXPECT_EQ(game_files(root_), after.files);
    EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  }
}

// On a disk that ignores case and normalisation (macOS's default), a release that only changes a
// name's spelling names the entry it removes: the file must still be there after the apply, and
// the next runs must not fetch it again.
TEST_F(InstallTest, OnADiskThatIgnoresCaseARenameOfSpellingAloneKeepsTheFile) {
  hm_testing::FoldingFiles folding(fold_name);
  const hm_platform::ScopedFileService swap(folding);
  old_.files = {{"Game/hollowmere", "game 1"},
                {"Game/Data/Levels.pak", "levels"},
                {"Game/Maps/one.map", "map"},
                {"cafe\xCC\x81.txt", "menu"}};  // é decomposed
  install_from_scratch(old_);
  new_.files = {{"Game/hollowmere", "game 1"},
                {"Game/Data/levels.pak", "levels"},
                {"Game/maps/one.map", "map"},
                {"caf\xC3\xA9.txt", "menu"}};  // é precomposed
  new_.publish(origin_);
  const Release release = new_.release();

  const auto plan = plan_for(new_);
  ASSERT_EQ(plan.remove.size(), 3u);
  must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));

  // Later runs find every file right, also where the disk keeps a spelling of its own (an HFS+
  // volume stores names decomposed; an earlier release made "A.pak").
  fs::rename(root_ / "caf\xC3\xA9.txt", root_ / "cafe\xCC\x81.txt");
  fs::rename(root_ / "Game/Data/levels.pak", root_ / "Game/Data/LEVELS.pak");
  // (The record's quick survey reads sizes past the file service, so only a verifying plan runs
  // through the folding disk here.)
  const auto again = plan_for(new_, true);
  EXPECT_THAT(again.fetch, IsEmpty());
  EXPECT_THAT(again.remove, IsEmpty());
  EXPECT_EQ(again.already_right, new_.files.size());
}

TEST_F(InstallTest, TheGameIsRunnableAfterAnApplyThatDidNotPlaceIt) {
  install_from_scratch(old_);
  fs::permissions(root_ / "Game/hollowmere", fs::perms(0644));
  ReleaseFiles next = old_;
  next.version = "2026.09.18.2";
  next.files["readme.txt"] = "readme 2";  // the game itself is unchanged
  next.publish(origin_);
  const auto plan = plan_for(next);
  ASSERT_EQ(plan.fetch.size(), 1u);
  must(install(reader_, next.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
}

TEST_F(InstallTest, SettlingRecordsTheReleaseClearsThePendingRecordAndLetsTheGameStart) {
  install_from_scratch(old_);
  // As an apply stopped after its last change leaves it: every file right, the game not yet
  // runnable, the old record and the pending record still there.
  ReleaseFiles next = old_;
  next.version = "2026.09.18.2";
  must(Pending::write(next.release().version, layout_));
  fs::permissions(root_ / "Game/hollowmere", fs::perms(0644));
  // Blobs the stopped apply had downloaded and never placed.
  write_file(staging_ / blob_name("readme 1"), "readme 1");
  must(settle(next.release(), Channel::Stable, layout_));
  EXPECT_EQ(must(Installed::read(layout_))->version, next.release().version);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(InstallTest, SettlingKeepsTheLauncherContentForTheSelfUpdate) {
  install_from_scratch(old_);
  const Release release = old_.release();
  const difference::Plan plan{.launcher = release.launcher, .already_right = 5};
  const auto kept = must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  ASSERT_TRUE(kept);
  write_file(staging_ / blob_name("game 2"), "game 2");
  must(settle(release, Channel::Stable, layout_));
  EXPECT_EQ(read_file(*kept), old_.bootstrap);
  std::vector<std::string> staged;
  for (const auto& entry : fs::directory_iterator(staging_)) {
    staged.push_back(entry.path().filename());
  }
  EXPECT_THAT(staged, ElementsAre(blob_name(old_.bootstrap)));
}

TEST_F(InstallTest, AVerifyingApplyRemovesEmptyFoldersLeftBehind) {
  install_from_scratch(old_);
  fs::create_directories(root_ / "Game/Old/Deeper");
  fs::remove(root_ / "Game/Old/only-in-1.txt");
  must(Pending::write(new_.release().version, layout_));
  const auto plan = plan_for(new_, true);
  must(install(reader_, new_.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_FALSE(fs::exists(root_ / "Game/Old"));
  EXPECT_EQ(game_files(root_), new_.files);
}

TEST_F(InstallTest, ALauncherOnlyPlanLeavesItsContentInStaging) {
  install_from_scratch(old_);
  write_file(root_ / "install.json", "{\"not\": \"read again\"}");
  write_file(staging_ / "debris", "left by someone");
  const Release release = old_.release();
  const difference::Plan plan{.launcher = release.launcher, .already_right = 5};

  const auto kept = must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  const fs::path bootstrap = staging_ / blob_name(old_.bootstrap);
  EXPECT_EQ(kept, bootstrap);
  EXPECT_EQ(read_file(bootstrap), old_.bootstrap);
  EXPECT_EQ(game_files(root_), old_.files);
  EXPECT_FALSE(fs::exists(staging_ / "debris"));
  EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  EXPECT_TRUE(must(Installed::read(layout_)));  // rewritten from the release

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Applying));
  EXPECT_EQ(seen.files_total, 0u);
  EXPECT_EQ(seen.files_done, 0u);
}

TEST_F(InstallTest, AFileWithTheLauncherContentIsCopiedSoTheContentStaysStaged) {
  new_.files.emplace("Game/Launcher.zip", new_.bootstrap);
  new_.publish(origin_);
  const Release release = new_.release();
  auto plan =
      must(difference::plan(std::nullopt, release, layout_, false, digest_of("an older launcher")));
  ASSERT_TRUE(plan.launcher);

  const auto kept = must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(kept, staging_ / blob_name(new_.bootstrap));
  EXPECT_EQ(read_file(*kept), new_.bootstrap);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_EQ(origin_.requests("blob/" + blob_name(new_.bootstrap)), 1);
}

TEST_F(InstallTest, BlobsAlreadyStagedAreNotDownloadedAgain) {
  const Release release = new_.release();
  const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
  for (const auto& [at, content] : new_.files) write_file(staging_ / blob_name(content), content);

  must(install(reader_, release, Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_THAT(origin_.all_requests(), IsEmpty());
}

TEST_F(InstallTest, WithEveryContentStagedTheDownloadStageShowsNothingToDo) {
  const Release release = new_.release();
  const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
  for (const auto& [at, content] : new_.files) write_file(staging_ / blob_name(content), content);

  must(gather(reader_, plan, release, layout_, progress_));
  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Downloading));
  EXPECT_EQ(seen.files_total, 0u);
  EXPECT_EQ(seen.bytes_total, 0u);
  EXPECT_EQ(seen.files_done, 0u);
  EXPECT_THAT(origin_.all_requests(), IsEmpty());
}

TEST_F(InstallTest, AFailedDownloadLeavesTheInstallUntouched) {
  install_from_scratch(old_);
  const auto before = snapshot(root_);
  origin_.script("blob/" + blob_name("levels 2"), {Answer::status(403)});
  const auto plan = plan_for(new_);

  const auto result = install(reader_, new_.release(), Channel::Stable, plan, layout_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "GET /blob/" + blob_name("levels 2") +
                                            " after 1 attempts: the server answered with status "
                                            "403");
  auto after = snapshot(root_);
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with(".staging"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(progress_.snapshot().phase, static_cast<std::uint8_t>(Phase::Downloading));

  // The next attempt needs only what is still missing.
  must(install(reader_, new_.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_EQ(origin_.requests("blob/" + blob_name("game 2")), 1);
}

TEST_F(InstallTest, AFailureWritingTheRecordLeavesThePendingRecord) {
  install_from_scratch(old_);
  const auto plan = plan_for(new_);
  fs::remove(root_ / "install.json");
  write_file(root_ / "install.json" / "in the way", "x");

  const auto result = install(reader_, new_.release(), Channel::Stable, plan, layout_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("renaming {}.{}.part into place: Is a directory",
                        (root_ / "install.json").string(), ::getpid()));
  EXPECT_TRUE(must(Pending::in_flight(layout_)));
  EXPECT_EQ(game_files(root_), new_.files);
}

TEST_F(InstallTest, NeverPlacesThroughAFolderLinkedOutOfTheInstall) {
  install_from_scratch(old_);
  const fs::path outside = dir_ / "Documents";
  write_file(outside / "levels.pak", "the player's own file");
  fs::remove_all(root_ / "Game/Data");
  fs::create_directory_symlink(outside, root_ / "Game/Data");
  const auto before = snapshot(outside);

  const auto plan = plan_for(new_, true);
  const auto install_before = snapshot(root_);
  const auto result = install(reader_, new_.release(), Channel::Stable, plan, layout_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            (root_ / "Game/Data/copy-a.pak").string() + " resolves outside " + root_.string());
  EXPECT_EQ(snapshot(outside), before);
  // Refused before the first change: no pending record, nothing removed, nothing downloaded.
  EXPECT_EQ(snapshot(root_), install_before);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));
}

// A release that cannot be placed is refused before anything is downloaded or changed, so the
// install stays as it was, whole and settled, and may still be started.
TEST_F(InstallTest, AReleaseThatCannotBePlacedChangesNothing) {
  const std::string long_name(300, 'n');
  const struct {
    const char* name;
    std::map<std::string, std::string> release;  // beside the game and readme.txt
    std::function<void(const fs::path& root)> disk;
    bool verify;
    std::string error;  // {root} stands for the data root
  } cases[] = {
      {"a name longer than the file system takes",
       {{"Game/Data/" + long_name + ".pak", "long"}},
       nullptr,
       false,
       "the release names Game/Data/" + long_name + ".pak, whose name " + long_name +
           ".pak is longer than the 255 bytes a name may have in {root}"},
      {"a file that is also a folder",
       {{"Game/notes.txt", "a file"}, {"Game/notes.txt/inside.txt", "in it"}},
       nullptr,
       false,
       "the release names Game/notes.txt both as a file and as the folder of "
       "Game/notes.txt/inside.txt"},
      {"a folder of the player's where the release puts a file",
       {{"Game/Mods", "now a file"}},
       [](const fs::path& root) { write_file(root / "Game/Mods/mine.txt", "the player's"); },
       false,
       "{root}/Game/Mods is a folder where the release puts a file, and the launcher may not "
       "remove {root}/Game/Mods/mine.txt in it"},
      {"a file of the player's where the release puts a folder",
       {{"Game/Mods/new.pak", "new"}},
       [](const fs::path& root) { write_file(root / "Game/Mods", "the player's"); },
       false,
       "{root}/Game/Mods is not a folder, yet the release puts {root}/Game/Mods/new.pak inside "
       "it, and the launcher may not remove it"},
      {"a link in the folder where the release puts a file, even when verifying",
       {{"Game/Mods", "now a file"}},
       [](const fs::path& root) {
         fs::create_directories(root / "Game/Mods");
         fs::create_symlink(root / "readme.txt", root / "Game/Mods/link");
       },
       true,
       "{root}/Game/Mods is a folder where the release puts a file, and the launcher may not "
       "remove {root}/Game/Mods/link in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    install_from_scratch(old_);
    if (c.disk) c.disk(root_);
    ReleaseFiles next = new_;
    next.files = c.release;
    next.files.emplace("Game/hollowmere", "game 2");
    next.files.emplace("readme.txt", "readme 1");
    next.publish(origin_);
    const auto plan = plan_for(next, c.verify);
    const auto before = snapshot(root_);
    const auto blobs = origin_.all_requests().size();

    const auto result = install(reader_, next.release(), Channel::Stable, plan, layout_, progress_);
    ASSERT_FALSE(result);
    std::string error = c.error;
    for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
      error.replace(at, 6, root_.native());
    }
    EXPECT_EQ(result.error().to_string(), error);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(origin_.all_requests().size(), blobs);
    EXPECT_FALSE(must(Pending::in_flight(layout_)));
  }
}

// A file or folder the player locked, which the apply would have to replace, remove or put a
// name into, is found before anything is downloaded or changed, and named with its flag.
TEST_F(InstallTest, ALockedEntryInTheWayIsRefusedBeforeAnythingChanges) {
  write_file(dir_ / "probe", "");
  if (hm_testing::FileFlag probe(dir_ / "probe", 'i'); !probe.on()) {
    GTEST_SKIP() << "this file system or user takes no chattr +i: " << probe.refusal();
  }
  const struct {
    const char* name;
    const char* locked;  // under the data root ("" for the root itself)
    char flag;
    std::string error;       // {root} stands for the data root
    bool same_game = false;  // the release leaves the game as it is (0644, then)
  } cases[] = {
      {"a file the release replaces", "Game/Data/levels.pak", 'i',
       "{root}/Game/Data/levels.pak is locked (immutable), so the launcher cannot replace it"},
      {"an append-only file the release replaces", "Game/Data/levels.pak", 'a',
       "{root}/Game/Data/levels.pak is locked (append-only), so the launcher cannot replace it"},
      {"a file the release removes", "Game/Old/only-in-1.txt", 'i',
       "{root}/Game/Old/only-in-1.txt is locked (immutable), so the launcher cannot remove it"},
      {"the folder of a file the release removes", "Game/Old", 'a',
       "{root}/Game/Old is locked (append-only), so the launcher cannot remove "
       "{root}/Game/Old/only-in-1.txt from it"},
      {"a folder the release puts a new file in", "Game/Data", 'i',
       "{root}/Game/Data is locked (immutable), so the launcher cannot put "
       "{root}/Game/Data/copy-a.pak in it"},
      {"an append-only folder where the release replaces a file", "Game/Data", 'a',
       "{root}/Game/Data is locked (append-only), so the launcher cannot replace "
       "{root}/Game/Data/levels.pak in it"},
      {"the folder a new folder is made in", "Game", 'i',
       "{root}/Game is locked (immutable), so the launcher cannot put "
       "{root}/Game/New/copy-c.pak in it"},
      {"the data root, where the records are replaced", "", 'a',
       "{root} is locked (append-only), so the launcher cannot replace {root}/install.json in "
       "it"},
      {"the install record", "install.json", 'i',
       "{root}/install.json is locked (immutable), so the launcher cannot replace it"},
      {"a game left in place that is not runnable yet", "Game/hollowmere", 'i',
       "{root}/Game/hollowmere is locked (immutable), so the launcher cannot make it runnable",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    install_from_scratch(old_);
    ReleaseFiles next = new_;
    if (c.same_game) {
      next.files["Game/hollowmere"] = "game 1";
      fs::permissions(root_ / "Game/hollowmere", fs::perms(0644));
    }
    next.publish(origin_);
    const auto plan = plan_for(next);
    const auto before = snapshot(root_);
    const auto requests = origin_.all_requests().size();
    hm_testing::FileFlag flag(root_ / c.locked, c.flag);
    ASSERT_TRUE(flag.on()) << flag.refusal();

    const auto result = install(reader_, next.release(), Channel::Stable, plan, layout_, progress_);
    ASSERT_FALSE(result);
    std::string error = c.error;
    for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
      error.replace(at, 6, root_.native());
    }
    EXPECT_EQ(result.error().to_string(), error);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(origin_.all_requests().size(), requests);
    EXPECT_FALSE(must(Pending::in_flight(layout_)));

    // Unlocked, the same plan goes through.
    flag.clear();
    must(install(reader_, next.release(), Channel::Stable, plan, layout_, progress_));
    EXPECT_EQ(game_files(root_), next.files);
  }
}

// Locks that nothing the apply does meets are let be: an append-only folder that only takes new
// names, a locked game that is already runnable, a locked file the release leaves as it is.
TEST_F(InstallTest, ALockNothingMeetsDoesNotStopAnApply) {
  install_from_scratch(old_);
  ReleaseFiles next = old_;
  next.version = "2026.09.18.2";
  next.files["Game/Data/added.pak"] = "new in an append-only folder";
  next.publish(origin_);
  hm_testing::FileFlag data(root_ / "Game/Data", 'a');
  if (!data.on()) GTEST_SKIP() << "this file system or user takes no chattr +a: " << data.refusal();
  hm_testing::FileFlag game(root_ / "Game/hollowmere", 'i');
  hm_testing::FileFlag same(root_ / "readme.txt", 'i');

  must(install(reader_, next.release(), Channel::Stable, plan_for(next), layout_, progress_));
  EXPECT_EQ(game_files(root_), next.files);
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
}

// What stands where the release puts something goes when the plan removes all of it: files the
// record names, and, when verifying, strays in the release's folders.
TEST_F(InstallTest, WhatTheVerifyingPlanRemovesIsNotInTheWay) {
  install_from_scratch(old_);
  write_file(root_ / "Game/New/copy-c.pak/junk/left.txt", "a stray");
  fs::create_directories(root_ / "Game/New/copy-c.pak/empty");
  write_file(root_ / "Game/Data/copy-a.pak", "a stray file where the release puts one");
  must(install(reader_, new_.release(), Channel::Stable, plan_for(new_, true), layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
}

TEST_F(InstallTest, AStagingFolderLinkedElsewhereIsReplacedNotSwept) {
  const fs::path outside = dir_ / "Downloads";
  write_file(outside / "holiday.jpg", "a photo");
  fs::create_directories(root_);
  fs::create_directory_symlink(outside, staging_);

  install_from_scratch(new_);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_EQ(read_file(outside / "holiday.jpg"), "a photo");
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(InstallTest, StagingThatCannotBeClearedIsOnlyAWarning) {
  write_file(staging_ / "stuck/inside", "x");
  LogCapture log;
  install_from_scratch(new_);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, "hm_update::apply",
                                    (staging_ / "stuck").string() +
                                        " is no blob this update wants, and was left in staging: "
                                        "Directory not empty"},
                          LogRecord{Level::warn, "hm_update::apply",
                                    (staging_ / "stuck").string() +
                                        " is a blob this update has finished with, and was left "
                                        "in staging: Directory not empty"},
                          LogRecord{Level::warn, "hm_update::apply",
                                    staging_.string() + " was left behind"}));
}

class RemoveFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "Hollowmere";
  Progress progress_;
};

TEST_F(RemoveFilesTest, RemovesAndPrunesEmptiedFoldersUpToTheRoot) {
  write_file(root_ / "a/b/c/last.txt", "x");
  write_file(root_ / "a/keep.txt", "x");
  write_file(root_ / "top.txt", "x");
  must(remove_files({path("a/b/c/last.txt"), path("already/gone.txt"), path("top.txt")}, root_,
                    progress_));
  EXPECT_FALSE(fs::exists(root_ / "a/b"));
  EXPECT_TRUE(fs::exists(root_ / "a/keep.txt"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(progress_.files_done.load(), 3u);

  must(remove_files({path("a/keep.txt")}, root_, progress_));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(RemoveFilesTest, NeverDeletesThroughAFolderLinkedOutOfTheInstall) {
  write_file(dir_ / "outside/precious.txt", "x");
  write_file(root_ / "Game/a.txt", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / "Game/Data");
  const auto result = remove_files({path("Game/Data/precious.txt")}, root_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            (root_ / "Game/Data/precious.txt").string() + " resolves outside " + root_.string());
  EXPECT_EQ(read_file(dir_ / "outside/precious.txt"), "x");
  EXPECT_EQ(progress_.files_done.load(), 0u);
}

TEST_F(RemoveFilesTest, ALinkInsideIsRemovedItselfNotWhatItNames) {
  write_file(dir_ / "outside/precious.txt", "x");
  fs::create_directories(root_ / "Game");
  fs::create_symlink(dir_ / "outside/precious.txt", root_ / "Game/alias.txt");
  must(remove_files({path("Game/alias.txt")}, root_, progress_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "Game/alias.txt")));
  EXPECT_EQ(read_file(dir_ / "outside/precious.txt"), "x");
}

}  // namespace
}  // namespace hm_update::apply
