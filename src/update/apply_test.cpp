/*
 * Exercises install, settle and remove_files on real folders in a temporary directory, mostly with
 * contents served from memory, and judges them by the files, modes, records and staging left on
 * disk. The usual path is to publish contents to the source, install a first release, disturb the
 * disk, plan the next release from the record found there, and apply that plan. The order matters,
 * because a plan describes the disk as it was when the plan was made. Tests of refusals and failed
 * downloads compare a snapshot from before the apply with one from after it. A smaller fixture
 * calls remove_files alone, with files placed beside its root to show that links do not lead a
 * deletion outside.
 */
#include "update/apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <set>
#include <string>

#include "support/engine_test.hpp"
#include "support/file_flag.hpp"
#include "support/folding_files.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/client.hpp"
#include "update/state.hpp"
#include "wire/name_fold.hpp"

namespace hm_update::apply {
namespace {

using namespace hm_testing::engine_test;

// ---------------------------------------------------------------------------------------------
// Applying

class InstallTest : public ::testing::Test {
 protected:
  // Sets up one step between two releases that meets each kind of change: two files get new
  // content, two stay as they are, one goes, and three new paths share a single content. A test
  // that edits new_.files afterwards has to publish again, since only the contents listed here are
  // in the source by then.
  InstallTest() {
    old_.game = "Game/hollowmere";
    old_.files = {{"Game/hollowmere", "game 1"},
                  {"Game/Data/levels.pak", "levels 1"},
                  {"Game/Data/same.pak", "unchanged"},
                  {"Game/Old/only-in-1.txt", "going away"},
                  {"readme.txt", "readme 1"}};
    // Copying first keeps everything but the version and the files equal, the game's path and the
    // launcher content among them.
    new_ = old_;
    new_.version = "2026.09.18.2";
    new_.files = {{"Game/hollowmere", "game 2"},
                  {"Game/Data/levels.pak", "levels 2"},
                  {"Game/Data/same.pak", "unchanged"},
                  {"Game/Data/copy-a.pak", "shared content"},
                  {"Game/Data/copy-b.pak", "shared content"},
                  {"Game/New/copy-c.pak", "shared content"},
                  {"readme.txt", "readme 1"}};
    new_.publish(source_);
  }

  // Installs `files` from nothing, as a first run would.
  void install_from_scratch(const ReleaseFiles& files) {
    // The contents have to be in source_ before install runs, as that is where it gathers them
    // from. Only new_ is published by the constructor, so old_ gets there through this call.
    files.publish(source_);
    const Release release = files.release();
    // Passing nullopt as the installed record plans as if nothing had been installed, whatever
    // record the disk may hold.
    const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
    must(install(source_, release, Channel::Stable, plan, layout_, progress_));
  }

  // Reads the record from disk at the time of the call, so a test has to finish its changes to the
  // disk, or deliberately make them later, with this in mind. Without `verify` the plan relies on
  // the record and a quick survey; with it, files are checked themselves and strays in the
  // release's folders are listed for removal.
  difference::Plan plan_for(const ReleaseFiles& files, bool verify = false) {
    return must(difference::plan(must(Installed::read(layout_)), files.release(), layout_, verify,
                                 running_));
  }

  // Members are initialised in the order they are declared: layout_ needs dir_, and root_ and
  // staging_ need layout_. Moving one above what it is built from would read an object that does
  // not exist yet.
  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  // A reference into layout_, not a second path, so the tests and the code under test speak of the
  // same root.
  const fs::path& root_ = layout_.root;
  fs::path staging_ = layout_.root / ".staging";
  MemorySource source_;
  Progress progress_;
  // Stands for the launcher that is running. Plans made with this digest leave the launcher alone,
  // which is why a plain install returns nullopt; a test that wants the launcher replaced passes
  // another digest or builds the plan by hand.
  Digest running_ = digest_of("launcher executable 1");
  ReleaseFiles old_;
  ReleaseFiles new_;
};

TEST_F(InstallTest, BringsTheInstallToTheNextReleaseByteForByte) {
  install_from_scratch(old_);
  const auto plan = plan_for(new_);
  ASSERT_EQ(plan.remove, std::vector{path("Game/Old/only-in-1.txt")});

  // Started after the first install, so that only the update itself has to be free of warnings.
  LogCapture log;
  const auto kept = must(install(source_, new_.release(), Channel::Test, plan, layout_, progress_));
  EXPECT_EQ(kept, std::nullopt);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_FALSE(fs::exists(root_ / "Game/Old"));  // emptied by the removal, so pruned
  EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_THAT(log.records(), IsEmpty());

  auto record = must(Installed::read(layout_));
  ASSERT_TRUE(record);
  auto expected = Installed::of(new_.release(), Channel::Test);
  // This field is taken from the record just read, as the test cannot know its value beforehand;
  // the comparison then covers all the others.
  expected.installed = record->installed;
  EXPECT_EQ(*record, expected);

  // The shared content came down once; the first file got the blob, the others copies.
  EXPECT_EQ(source_.requests(digest_of("shared content")), 1);
  // The game alone is made runnable. The next check takes a file that was placed by copying and
  // makes sure that it did not get the owner's execute bit.
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(root_ / "Game/New/copy-c.pak").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Applying));
  // The + 1 is the single removal, Game/Old/only-in-1.txt. The first install used the same
  // progress_, so these totals also show that an apply starts its counts afresh. No bytes are
  // counted while placing, hence the zero total.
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
    // Each case starts without files or records from the one before, so the removals planned come
    // from this case's own `before`.
    fs::remove_all(root_);
    ReleaseFiles before = old_;
    before.files = c.before;
    install_from_scratch(before);
    ReleaseFiles after = new_;
    after.files = c.after;
    after.publish(source_);
    must(install(source_, after.release(), Channel::Stable, plan_for(after), layout_, progress_));
    EXPECT_EQ(game_files(root_), after.files);
    EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  }
}

// On a disk that ignores case and normalisation (macOS's default), a release that only changes a
// name's spelling names the entry it removes: the file must still be there after the apply, and
// the next runs must not fetch it again.
TEST_F(InstallTest, OnADiskThatIgnoresCaseARenameOfSpellingAloneKeepsTheFile) {
  hm_testing::FoldingFiles folding(hm_wire::fold_name);
  // Declared after `folding`, so it is destroyed first and the swap ends while the object it
  // refers to still exists.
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
  new_.publish(source_);
  const Release release = new_.release();

  const auto plan = plan_for(new_);
  // Three of the four names change spelling, so three are removed and placed again. To this disk
  // Levels.pak and levels.pak are one entry: deleting the old name after placing the new one would
  // delete the file just placed.
  ASSERT_EQ(plan.remove.size(), 3u);
  must(install(source_, release, Channel::Stable, plan, layout_, progress_));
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
  next.publish(source_);
  const auto plan = plan_for(next);
  // Just readme.txt is fetched, so the mode checked below cannot come from placing the game.
  // Making it runnable is a step of its own, taken whether or not the game was part of the plan.
  ASSERT_EQ(plan.fetch.size(), 1u);
  must(install(source_, next.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
}

TEST_F(InstallTest, SettlingRecordsTheReleaseClearsThePendingRecordAndLetsTheGameStart) {
  install_from_scratch(old_);
  // As an apply stopped after its last change leaves it: every file right, the game not yet
  // runnable, the old record and the pending record still there.
  ReleaseFiles next = old_;
  // Only the version differs from what is installed. All files on disk are therefore right for
  // `next`, which is what settle requires of its caller, and the version in the record shows that
  // it was rewritten.
  next.version = "2026.09.18.2";
  must(Pending::write(next.release().version, layout_));
  fs::permissions(root_ / "Game/hollowmere", fs::perms(0644));
  // Blobs the stopped apply had downloaded and never placed.
  write_file(staging_ / blob_name("readme 1"), "readme 1");
  must(settle(next.release(), Channel::Stable, layout_));
  EXPECT_EQ(must(Installed::read(layout_))->version, next.release().version);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
  // The launcher's content was not staged here, so there is nothing to keep and the folder itself
  // goes too.
  EXPECT_FALSE(fs::exists(staging_));
}

TEST_F(InstallTest, SettlingKeepsTheLauncherContentForTheSelfUpdate) {
  install_from_scratch(old_);
  const Release release = old_.release();
  // Built by hand to replace the launcher and nothing else; 5 is the number of files in old_, all
  // of them in place already.
  const difference::Plan plan{.launcher = release.launcher, .already_right = 5};
  const auto kept = must(install(source_, release, Channel::Stable, plan, layout_, progress_));
  ASSERT_TRUE(kept);
  // A blob that old_ does not name. Settling has to drop it while keeping the launcher's content
  // beside it, so the listing below must hold exactly one entry.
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
  // Leaves the folder as an apply might when stopped between deleting the file and pruning.
  // Game/Old cannot be pruned while Deeper is in it, so Deeper has to be removed as an entry of
  // the plan; only-in-1.txt, already gone, would simply count as done.
  fs::create_directories(root_ / "Game/Old/Deeper");
  fs::remove(root_ / "Game/Old/only-in-1.txt");
  must(Pending::write(new_.release().version, layout_));
  const auto plan = plan_for(new_, true);
  must(install(source_, new_.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_FALSE(fs::exists(root_ / "Game/Old"));
  EXPECT_EQ(game_files(root_), new_.files);
}

TEST_F(InstallTest, ALauncherOnlyPlanLeavesItsContentInStaging) {
  install_from_scratch(old_);
  // Makes the record useless on purpose. The plan below is built by hand and so does not read it,
  // and install has to write a new record from the release without relying on the old one.
  write_file(root_ / "install.json", "{\"not\": \"read again\"}");
  write_file(staging_ / "debris", "left by someone");
  const Release release = old_.release();
  const difference::Plan plan{.launcher = release.launcher, .already_right = 5};

  const auto kept = must(install(source_, release, Channel::Stable, plan, layout_, progress_));
  const fs::path bootstrap = staging_ / blob_name(old_.bootstrap);
  EXPECT_EQ(kept, bootstrap);
  EXPECT_EQ(read_file(bootstrap), old_.bootstrap);
  EXPECT_EQ(game_files(root_), old_.files);
  EXPECT_FALSE(fs::exists(staging_ / "debris"));
  EXPECT_FALSE(fs::exists(root_ / "pending.json"));
  EXPECT_TRUE(must(Installed::read(layout_)));  // rewritten from the release

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Applying));
  // The launcher's content is left in staging and not placed, so it does not count as a file of
  // the applying phase.
  EXPECT_EQ(seen.files_total, 0u);
  EXPECT_EQ(seen.files_done, 0u);
}

TEST_F(InstallTest, AFileWithTheLauncherContentIsCopiedSoTheContentStaysStaged) {
  // Gives a game file the same content as the launcher, so that one blob has two uses. Moving it
  // into the game's folder would leave nothing for the self-update; it has to be copied, and still
  // be requested only once.
  new_.files.emplace("Game/Launcher.zip", new_.bootstrap);
  new_.publish(source_);
  const Release release = new_.release();
  // Planned with a digest other than running_, which is what makes the plan ask for the launcher.
  auto plan =
      must(difference::plan(std::nullopt, release, layout_, false, digest_of("an older launcher")));
  ASSERT_TRUE(plan.launcher);

  const auto kept = must(install(source_, release, Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(kept, staging_ / blob_name(new_.bootstrap));
  EXPECT_EQ(read_file(*kept), new_.bootstrap);
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_EQ(source_.requests(digest_of(new_.bootstrap)), 1);
}

TEST_F(InstallTest, BlobsAlreadyStagedAreNotDownloadedAgain) {
  const Release release = new_.release();
  const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
  // Staged blobs are found by their digest name. The three copy files share one content, so this
  // loop writes the same blob three times and staging ends up with five blobs for seven files.
  for (const auto& [at, content] : new_.files) write_file(staging_ / blob_name(content), content);

  must(install(source_, release, Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
  EXPECT_THAT(source_.all_requests(), IsEmpty());
}

TEST_F(InstallTest, WithEveryContentStagedTheDownloadStageShowsNothingToDo) {
  const Release release = new_.release();
  const auto plan = must(difference::plan(std::nullopt, release, layout_, false, running_));
  for (const auto& [at, content] : new_.files) write_file(staging_ / blob_name(content), content);

  // Calls the download stage directly. After a whole install the progress would already show the
  // applying phase and its counts, and what this stage reported would be lost.
  must(download::gather(source_, plan, release, layout_, progress_));
  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Downloading));
  EXPECT_EQ(seen.files_total, 0u);
  EXPECT_EQ(seen.bytes_total, 0u);
  EXPECT_EQ(seen.files_done, 0u);
  EXPECT_THAT(source_.all_requests(), IsEmpty());
}

// Over the origin itself: the client's own failure is what the apply returns.
TEST_F(InstallTest, AFailedDownloadLeavesTheInstallUntouched) {
  install_from_scratch(old_);
  const auto before = snapshot(root_);
  TestOrigin origin;
  new_.publish(origin);
  const Reader reader{origin.url(), [](std::chrono::milliseconds) {}};
  const download::ReaderSource source{reader};
  // Scripts a single refusal for one blob. The message below says "after 1 attempts", so a 403 is
  // not tried again within the run, and the second install finds the blob served normally.
  origin.script("blob/" + blob_name("levels 2"), {Answer::status(403)});
  const auto plan = plan_for(new_);

  const auto result = install(source, new_.release(), Channel::Stable, plan, layout_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "GET /blob/" + blob_name("levels 2") +
                                            " after 1 attempts: the server answered with status "
                                            "403");
  auto after = snapshot(root_);
  // Blobs that finished before the failure may stay in staging for the next run, so staging is
  // left out of the comparison; everything else in the data root must be as it was.
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with(".staging"); });
  EXPECT_EQ(after, before);
  EXPECT_EQ(progress_.snapshot().phase, static_cast<std::uint8_t>(Phase::Downloading));

  // The next attempt needs only what is still missing.
  must(install(source, new_.release(), Channel::Stable, plan, layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
  // Counts over both runs. Whether "game 2" came down before the failure or only in the second
  // run, it must have been asked for exactly once.
  EXPECT_EQ(origin.requests("blob/" + blob_name("game 2")), 1);
}

// The same with a source that fails part way through a blob: nothing of it stays behind.
TEST_F(InstallTest, ABlobThatFailsPartWayLeavesTheInstallUntouched) {
  install_from_scratch(old_);
  const auto before = snapshot(root_);
  // Stops after 3 of the 8 bytes of "levels 2", so a partial file has been started when the error
  // arrives. Its ".part" name must be gone afterwards.
  source_.fail_after(digest_of("levels 2"), 3, "the link went down");
  const auto plan = plan_for(new_);

  const auto result = install(source_, new_.release(), Channel::Stable, plan, layout_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "the link went down");
  auto after = snapshot(root_);
  EXPECT_FALSE(after.contains(".staging/" + blob_name("levels 2") + ".part"));
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with(".staging"); });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));
}

TEST_F(InstallTest, AFailureWritingTheRecordLeavesThePendingRecord) {
  install_from_scratch(old_);
  // Planned before install.json is spoiled, because plan_for reads that record.
  const auto plan = plan_for(new_);
  fs::remove(root_ / "install.json");
  // Writing a file below install.json turns that name into a folder. The record is written beside
  // it first and then renamed over it, which the system refuses with "Is a directory". By then the
  // files are placed, so the game files are the new ones while the pending record has to remain.
  write_file(root_ / "install.json" / "in the way", "x");

  const auto result = install(source_, new_.release(), Channel::Stable, plan, layout_, progress_);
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
  // Taken after the link and the plan are made, and compared below without leaving staging out:
  // this refusal may not even create the staging folder, unlike a failed download.
  const auto install_before = snapshot(root_);
  const auto result = install(source_, new_.release(), Channel::Stable, plan, layout_, progress_);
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
  // With ".pak" the name comes to 304 bytes, over the limit of 255 that the message gives.
  const std::string long_name(300, 'n');
  const struct {
    const char* name;
    std::map<std::string, std::string> release;  // beside the game and readme.txt
    // Run after the old release is installed and before the plan is made, so that the plan sees
    // what the player put there. Null where the release alone is at fault.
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
         // The link leads to a file inside the data root, so the refusal cannot be about resolving
         // outside it. It comes from the link itself, which a verifying plan does not remove and
         // which keeps Game/Mods from being emptied.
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
    // Replaces the whole list, so the other files of the old release become removals. The game and
    // readme.txt are added back to leave each case with just its own obstacle.
    next.files = c.release;
    next.files.emplace("Game/hollowmere", "game 2");
    next.files.emplace("readme.txt", "readme 1");
    next.publish(source_);
    const auto plan = plan_for(next, c.verify);
    const auto before = snapshot(root_);
    // Installing the old release has already made requests, so the count is compared and not
    // expected to be zero.
    const auto blobs = source_.all_requests().size();

    const auto result = install(source_, next.release(), Channel::Stable, plan, layout_, progress_);
    ASSERT_FALSE(result);
    std::string error = c.error;
    // A message may name the root more than once, as the folder cases do, so the search repeats
    // until no placeholder is left; 6 is the length of "{root}".
    for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
      error.replace(at, 6, root_.native());
    }
    EXPECT_EQ(result.error().to_string(), error);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(source_.all_requests().size(), blobs);
    EXPECT_FALSE(must(Pending::in_flight(layout_)));
  }
}

// A file or folder the player locked, which the apply would have to replace, remove or put a
// name into, is found before anything is downloaded or changed, and named with its flag.
TEST_F(InstallTest, ALockedEntryInTheWayIsRefusedBeforeAnythingChanges) {
  write_file(dir_ / "probe", "");
  // These flags need both a file system that supports them and a privileged user, so a throwaway
  // file is tried first and the test skipped where it is refused.
  if (hm_testing::FileFlag probe(dir_ / "probe", 'i'); !probe.on()) {
    GTEST_SKIP() << "this file system or user takes no chattr +i: " << probe.refusal();
  }
  const struct {
    const char* name;
    const char* locked;  // under the data root ("" for the root itself)
    // 'i' is immutable and 'a' append-only. The difference shows on folders: an append-only one
    // accepts new names but lets none be replaced or removed, an immutable one refuses all three.
    // So with Game/Data locked by 'a' the message names levels.pak, which is replaced, and not
    // copy-a.pak, which is only added.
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
    // With its content unchanged the game is not fetched, and mode 0644 leaves setting the mode as
    // the one thing the apply must do to it. At 0755 the lock would not be met at all.
    if (c.same_game) {
      next.files["Game/hollowmere"] = "game 1";
      fs::permissions(root_ / "Game/hollowmere", fs::perms(0644));
    }
    next.publish(source_);
    const auto plan = plan_for(next);
    const auto before = snapshot(root_);
    const auto requests = source_.all_requests().size();
    // Set after the plan and the snapshot, so the same plan can be applied once the lock is off.
    // It has to be cleared before the next round, whose remove_all could not delete a locked
    // entry.
    hm_testing::FileFlag flag(root_ / c.locked, c.flag);
    ASSERT_TRUE(flag.on()) << flag.refusal();

    const auto result = install(source_, next.release(), Channel::Stable, plan, layout_, progress_);
    ASSERT_FALSE(result);
    std::string error = c.error;
    for (auto at = error.find("{root}"); at != std::string::npos; at = error.find("{root}")) {
      error.replace(at, 6, root_.native());
    }
    EXPECT_EQ(result.error().to_string(), error);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_EQ(source_.all_requests().size(), requests);
    EXPECT_FALSE(must(Pending::in_flight(layout_)));

    // Unlocked, the same plan goes through.
    flag.clear();
    must(install(source_, next.release(), Channel::Stable, plan, layout_, progress_));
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
  next.publish(source_);
  // Each of the three locks is one the apply has no need to touch: Game/Data only gains added.pak,
  // the game has been runnable since the first install, and readme.txt keeps its content.
  hm_testing::FileFlag data(root_ / "Game/Data", 'a');
  if (!data.on()) GTEST_SKIP() << "this file system or user takes no chattr +a: " << data.refusal();
  hm_testing::FileFlag game(root_ / "Game/hollowmere", 'i');
  hm_testing::FileFlag same(root_ / "readme.txt", 'i');

  must(install(source_, next.release(), Channel::Stable, plan_for(next), layout_, progress_));
  EXPECT_EQ(game_files(root_), next.files);
  EXPECT_EQ(fs::status(root_ / "Game/hollowmere").permissions(), fs::perms(0755));
}

// What stands where the release puts something goes when the plan removes all of it: files the
// record names, and, when verifying, strays in the release's folders.
TEST_F(InstallTest, WhatTheVerifyingPlanRemovesIsNotInTheWay) {
  install_from_scratch(old_);
  // Puts a folder where the release has a file. The verifying plan lists left.txt and the empty
  // folder, and pruning then clears junk and copy-c.pak, so the name is free before the blob is
  // placed.
  write_file(root_ / "Game/New/copy-c.pak/junk/left.txt", "a stray");
  fs::create_directories(root_ / "Game/New/copy-c.pak/empty");
  write_file(root_ / "Game/Data/copy-a.pak", "a stray file where the release puts one");
  must(install(source_, new_.release(), Channel::Stable, plan_for(new_, true), layout_, progress_));
  EXPECT_EQ(game_files(root_), new_.files);
}

// Sweeping deletes whatever is not a wanted blob, so following this link would delete the photo.
// The link itself is removed instead, and a staging folder made in its place.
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
  // Sweeping does not descend into folders, so one with a file in it cannot be removed and stays
  // through the whole apply.
  write_file(staging_ / "stuck/inside", "x");
  LogCapture log;
  install_from_scratch(new_);
  EXPECT_EQ(game_files(root_), new_.files);
  // Three warnings for one leftover, in the order of the run: the sweep before downloading, the
  // sweep after placing, and the attempt to remove staging itself, which fails because "stuck" is
  // still in it.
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
  // One level below dir_, so that tests can put files beside the root which a removal must not
  // reach.
  fs::path root_ = dir_ / "Hollowmere";
  Progress progress_;
};

TEST_F(RemoveFilesTest, RemovesAndPrunesEmptiedFoldersUpToTheRoot) {
  write_file(root_ / "a/b/c/last.txt", "x");
  write_file(root_ / "a/keep.txt", "x");
  write_file(root_ / "top.txt", "x");
  // Deleting last.txt empties c and then b, which are pruned; `a` stays because of keep.txt. The
  // path that was already gone still counts, which gives 3 below.
  must(remove_files({path("a/b/c/last.txt"), path("already/gone.txt"), path("top.txt")}, root_,
                    progress_));
  EXPECT_FALSE(fs::exists(root_ / "a/b"));
  EXPECT_TRUE(fs::exists(root_ / "a/keep.txt"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(progress_.files_done.load(), 3u);

  // Now `a` is emptied as well and goes, and pruning stops at the root. is_empty would throw if
  // the root were missing, so the check also shows that it is still there.
  must(remove_files({path("a/keep.txt")}, root_, progress_));
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(RemoveFilesTest, NeverDeletesThroughAFolderLinkedOutOfTheInstall) {
  write_file(dir_ / "outside/precious.txt", "x");
  write_file(root_ / "Game/a.txt", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / "Game/Data");
  // Game is a real folder and Data the link, so the path looks as if it were inside the root until
  // its folder is resolved. The count stays at 0 because the path is refused before it is deleted.
  const auto result = remove_files({path("Game/Data/precious.txt")}, root_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            (root_ / "Game/Data/precious.txt").string() + " resolves outside " + root_.string());
  EXPECT_EQ(read_file(dir_ / "outside/precious.txt"), "x");
  EXPECT_EQ(progress_.files_done.load(), 0u);
}

// The folder holding the entry decides whether it is inside; the last name is not followed. A link
// that points outside can thus be deleted as an entry of Game without its target being touched.
TEST_F(RemoveFilesTest, ALinkInsideIsRemovedItselfNotWhatItNames) {
  write_file(dir_ / "outside/precious.txt", "x");
  fs::create_directories(root_ / "Game");
  fs::create_symlink(dir_ / "outside/precious.txt", root_ / "Game/alias.txt");
  must(remove_files({path("Game/alias.txt")}, root_, progress_));
  // symlink_status looks at the link itself. A plain exists follows it, and would also report
  // false for a link left behind whose target had been deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "Game/alias.txt")));
  EXPECT_EQ(read_file(dir_ / "outside/precious.txt"), "x");
}

}  // namespace
}  // namespace hm_update::apply
