/*
 * Exercises the download stage from its plain functions up to a whole gather. The wanted set and
 * the room check are called directly, and the sweep runs on a temporary staging folder. The pool
 * runs over a ReaderSource talking to a test origin, and over a MemorySource, whose parts the
 * stage must check itself. Results are judged by the names and bytes left in staging, the progress
 * counters, the log and the exact error texts, so rewording a message breaks tests here. Where
 * timing matters, gates hold the origin's answers until the blobs under way are known.
 */
#include "update/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <set>
#include <string>

#include "support/engine_test.hpp"
#include "support/log_capture.hpp"
#include "support/memory_source.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/client.hpp"
#include "update/free_space.hpp"

namespace hm_update::download {
namespace {

using namespace hm_testing::engine_test;

// ---------------------------------------------------------------------------------------------
// The download stage

TEST(Wanted, HoldsEachContentOnceAndTheLauncherContentOfThePlatform) {
  // Files "a" and "b" share their content, so three files make two entries: "same" with 4 bytes
  // and "other" with 5.
  ReleaseFiles files{.files = {{"a", "same"}, {"b", "same"}, {"c", "other"}}, .game = "a"};
  const Release release = files.release();
  difference::Plan plan{.fetch = release.files};
  EXPECT_EQ(wanted(plan, release), (Wanted{{digest_of("same"), 4}, {digest_of("other"), 5}}));

  // The plan names the launcher executable, yet the bootstrap archive is expected: plan.launcher
  // just says that the launcher is replaced, and the content is picked from the release by its
  // platform.
  plan.launcher = release.launcher;
  EXPECT_EQ(wanted(plan, release), (Wanted{{digest_of("same"), 4},
                                           {digest_of("other"), 5},
                                           {digest_of(files.bootstrap), files.bootstrap.size()}}));
  // The plan stays as it was and the release is built again, so the platform alone turns the
  // expected content into the launcher executable.
  files.platform = hm_core::Platform::WindowsX64;
  EXPECT_EQ(wanted(plan, files.release()),
            (Wanted{{digest_of("same"), 4},
                    {digest_of("other"), 5},
                    {digest_of(files.launcher), files.launcher.size()}}));
}

TEST(Wanted, TheLaterSizeOfADigestStands) {
  const Digest shared = digest_of("x");
  // The sizes 1 and 9 are made up and match no content, which shows that the set takes the plan's
  // word for them. The plan replaces no launcher, so the release passed below adds nothing.
  difference::Plan plan{.fetch = {{path("a"), shared, 1}, {path("b"), shared, 9}}};
  EXPECT_EQ(wanted(plan, ReleaseFiles{.files = {{"a", "x"}}, .game = "a"}.release()),
            (Wanted{{shared, 9}}));
}

// Gives each test an empty staging folder. It is created up front because the sweep fails on a
// folder it cannot list.
class StagingTest : public ::testing::Test {
 protected:
  StagingTest() { fs::create_directories(staging_); }

  // The name may hold a slash, as in "stuck/inside", which stages a folder with a file in it.
  void stage(std::string_view name, std::string_view content) {
    write_file(staging_ / name, content);
  }
  // Lists the top level alone, so a folder shows as one name. A set makes the comparison
  // independent of the order in which the directory is read.
  std::set<std::string> staged() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(staging_)) {
      names.insert(entry.path().filename());
    }
    return names;
  }

  // Must stay ahead of staging_, whose initialiser uses it: members are initialised in the order
  // they are declared.
  TempDir dir_;
  fs::path staging_ = dir_ / ".staging";
  Progress progress_;
};

// Stages one entry for each way an entry can be turned down, beside a single good blob, and
// expects that blob alone to be left.
TEST_F(StagingTest, KeepsWholeWantedBlobsAndSweepsEverythingElse) {
  const std::string good = "a good blob";
  const std::string damaged = "a damaged blob";
  const std::string short_one = "a blob of the wrong size";
  const std::string linked = "a blob that is a link";
  const std::string unwanted = "a blob no one wants";
  stage(blob_name(good), good);
  // Same length as the wanted content, 14 bytes, so the size test passes and the hash has to tell
  // them apart.
  stage(blob_name(damaged), "a DAMAGED blob");
  // Five bytes where 24 are wanted: the size alone turns it down.
  stage(blob_name(short_one), "short");
  write_file(dir_ / "elsewhere", linked);
  // What the link points to holds exactly the wanted bytes, so a check that followed links would
  // accept it. It has to be refused for being a link.
  fs::create_symlink(dir_ / "elsewhere", staging_ / blob_name(linked));
  stage(blob_name(unwanted), unwanted);
  // No resumable digests are passed to the sweep below, so this part goes, although its blob is
  // wanted.
  stage(blob_name(good) + ".part", "half");
  // The wanted digest in capitals. Its file holds the right bytes, so the spelling of the name is
  // the one thing against it: a digest is accepted in lower case alone.
  const std::string upper = [&] {
    std::string name = blob_name(damaged);
    for (char& c : name) c = static_cast<char>(std::toupper(c));
    return name;
  }();
  stage(upper, damaged);
  stage("notes.txt", "debris");

  // The unwanted blob is left out, and "never staged" has an entry here but no file, so it must
  // turn up among the missing.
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
  // Removals that succeed are not logged, even though most of the folder was cleared.
  EXPECT_THAT(log.records(), IsEmpty());

  const auto seen = progress_.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Verifying));
  // Four candidates bear a wanted digest as their name: the good, the damaged, the short and the
  // linked one. The other four entries are swept by name without a check, and each candidate
  // counts as done whether it passed or not.
  EXPECT_EQ(seen.files_total, 4u);
  EXPECT_EQ(seen.files_done, 4u);
  EXPECT_EQ(seen.bytes_total, 0u);

  std::vector<Blob> expected{{digest_of(damaged), damaged.size()},
                             {digest_of(short_one), short_one.size()},
                             {digest_of(linked), linked.size()},
                             {digest_of("never staged"), 12}};
  // missing returns digest order, which cannot be read off the texts that were hashed, so the
  // expected list is sorted the same way.
  std::sort(expected.begin(), expected.end(),
            [](const Blob& a, const Blob& b) { return a.digest < b.digest; });
  EXPECT_EQ(missing(wanted, have), expected);
}

// Four parts, of which one may stay: the others lie beside a whole blob, are a link, or belong to
// a blob the source does not resume.
TEST_F(StagingTest, KeepsThePartOfABlobStillToComeThatTheSourceGoesOnFrom) {
  const std::string resumed = "a blob whose part is gone on from";
  const std::string staged_whole = "a blob staged whole beside its part";
  const std::string linked = "a blob whose part is a link";
  const std::string discarded = "a blob whose source starts over";
  stage(blob_name(resumed) + ".part", "a blob wh");
  stage(blob_name(staged_whole), staged_whole);
  stage(blob_name(staged_whole) + ".part", "a blob");
  // Stands outside staging and must come through unchanged: removing the link must not touch the
  // file it points to.
  write_file(dir_ / "elsewhere", "not staging's");
  fs::create_symlink(dir_ / "elsewhere", staging_ / (blob_name(linked) + ".part"));
  stage(blob_name(discarded) + ".part", "a blob");
  const Wanted wanted{{digest_of(resumed), resumed.size()},
                      {digest_of(staged_whole), staged_whole.size()},
                      {digest_of(linked), linked.size()},
                      {digest_of(discarded), discarded.size()}};

  // The digest of `discarded` is left out of the resumable set, which is all that sets its part
  // apart from that of `resumed`.
  const auto have =
      must(sweep_staging(staging_, wanted, progress_,
                         {digest_of(resumed), digest_of(staged_whole), digest_of(linked)}));
  // A part that is kept does not count as had, so its blob is still reported missing and gets
  // fetched.
  EXPECT_EQ(have, std::set{digest_of(staged_whole)});
  EXPECT_EQ(staged(),
            (std::set<std::string>{blob_name(resumed) + ".part", blob_name(staged_whole)}));
  EXPECT_EQ(read_file(staging_ / (blob_name(resumed) + ".part")), "a blob wh");
  EXPECT_EQ(read_file(dir_ / "elsewhere"), "not staging's");
}

TEST_F(StagingTest, AnEntryThatCannotBeRemovedIsAWarningOnly) {
  stage("stuck/inside", "x");  // a folder that is not empty cannot be swept
  LogCapture log;
  // Nothing is wanted, so the folder is swept as a stray entry. The removal fails, yet the sweep
  // succeeds with an empty set; the failure shows in the log alone.
  EXPECT_THAT(must(sweep_staging(staging_, {}, progress_)), IsEmpty());
  EXPECT_THAT(log.records(),
              ElementsAre(LogRecord{Level::warn, "hm_update::apply",
                                    (staging_ / "stuck").string() +
                                        " is no blob this update wants, and was left in staging: "
                                        "Directory not empty"}));
}

TEST_F(StagingTest, AStagingFolderThatCannotBeListedFails) {
  // Works because the folder is still empty at this point; fs::remove does not remove a folder
  // with entries in it.
  fs::remove(staging_);
  const auto have = sweep_staging(staging_, {}, progress_);
  ASSERT_FALSE(have);
  // The step's context comes first and the system's own text after it.
  EXPECT_EQ(have.error().to_string(),
            "reading " + staging_.string() + ": No such file or directory");
}

TEST(Room, TheUpdateNeedsItsBytesAndHalfAGibibyteMore) {
  struct Case {
    std::uint64_t total;
    std::uint64_t available;
    std::string failure;  // empty: there is room
  };
  // The first two have exactly the least and pass. The third is one byte short, so both figures
  // print as 3.0 GB. The fourth needs 636,870,912 bytes. In the last the sum is held at
  // UINT64_MAX, one more than is free; had it wrapped, it would be 536,870,901 and the update
  // would be let through.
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
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(room ? "" : room.error().to_string(), c.failure);
  }
}

TEST(FreeSpace, AsksTheFileSystemOfThePath) {
  TempDir dir;
  EXPECT_GT(must(free_space(dir.path())), 0u);
  // A path that does not exist is an error, which is why gather creates the data root before it
  // asks.
  const auto missing_path = free_space(dir / "missing");
  ASSERT_FALSE(missing_path);
  EXPECT_EQ(missing_path.error().to_string(), "asking how much room is left on " +
                                                  (dir / "missing").string() +
                                                  ": No such file or directory");
  // The length is given because the text has a NUL inside: built from the bare literal, the string
  // would stop after "/tmp" and name a folder that exists.
  const auto with_nul = free_space(std::string("/tmp\0/x", 7));
  ASSERT_FALSE(with_nul);
  // 29 is the 7 bytes of the path, NUL included, and the 22 of " cannot be asked about".
  EXPECT_EQ(with_nul.error().to_string(), std::string("/tmp\0/x cannot be asked about", 29));
}

// Runs the pool against a test origin through a real Reader, with helpers to publish blobs and to
// find each one's path there.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { fs::create_directories(staging_); }

  // `count` blobs of different contents, published on the origin, in digest order.
  std::vector<Blob> publish(int count) {
    std::vector<Blob> blobs;
    for (int i = 0; i < count; ++i) {
      // The filler grows by 1000 bytes a blob, so contents and sizes all differ: blob 0 has 7
      // bytes and blob 19 has 19,008.
      const std::string content = fmt::format("blob {} {}", i, std::string(i * 1000, 'x'));
      ReleaseFiles::put_blob(origin_, content);
      // Kept by digest because the sort below loses the order of creation; tests look up here what
      // a staged file should hold.
      contents_.emplace(digest_of(content), content);
      blobs.push_back(Blob{digest_of(content), content.size()});
    }
    // The order in which missing hands blobs to the pool, so blobs[0] is the first one a thread
    // takes.
    std::sort(blobs.begin(), blobs.end(),
              [](const Blob& a, const Blob& b) { return a.digest < b.digest; });
    return blobs;
  }
  std::string url_path(const Blob& blob) const { return "blob/" + blob.digest.to_string(); }

  TempDir dir_;
  fs::path staging_ = dir_ / ".staging";
  TestOrigin origin_;
  // Built from the origin's address and used in turn by source_, which holds it by reference, so
  // these three must stay in this order. The callback it is given returns at once.
  Reader reader_{origin_.url(), [](std::chrono::milliseconds) {}};
  ReaderSource source_{reader_};
  Progress progress_;
  std::map<Digest, std::string> contents_;
};

TEST_F(DownloadTest, BringsEveryBlobUnderItsFinalName) {
  // More blobs than threads, so at least one thread has to come back for another.
  const auto blobs = publish(20);
  std::uint64_t total = 0;
  for (const auto& blob : blobs) total += blob.size;
  progress_.begin(Phase::Downloading, blobs.size(), total);

  ASSERT_TRUE(download(source_, blobs, staging_, progress_));
  std::map<std::string, std::string> expected;
  for (const auto& [digest, content] : contents_) expected.emplace(digest.to_string(), content);
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(staging_)) {
    found.emplace(entry.path().filename(), read_file(entry.path()));
  }
  // Comparing the whole folder, and not just looking up each blob, also catches a part left
  // behind.
  EXPECT_EQ(found, expected);
  EXPECT_EQ(progress_.files_done.load(), 20u);
  // Equal to the sum of the sizes, so no byte was counted twice or missed across the threads.
  EXPECT_EQ(progress_.bytes_done.load(), total);
}

// The names of this process's download threads alive now.
std::set<std::string> download_threads() {
  std::set<std::string> names;
  // On Linux each thread of the process has a folder here, and its "comm" file holds the thread's
  // name and a newline. The kernel keeps at most 15 characters of a name; "hm-download-5" has 13.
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
  // Every answer is held, so no thread can finish and leave before the names are read.
  for (const auto& blob : blobs) origin_.script(url_path(blob), {Answer::serve().held(gate)});
  // download returns once its threads are joined, so it needs a thread of its own while the test
  // watches.
  auto running =
      std::async(std::launch::async, [&] { return download(source_, blobs, staging_, progress_); });
  // Six requests held at once: six threads are under way, each named before it asks.
  EXPECT_TRUE(gate->wait_for_arrivals(6));
  // Read before the gate opens, as the threads end soon after it does.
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
  // A gate apart from the failing blob's, so that the 404 can be let go while the other five
  // answers are still held.
  const auto others = origin_.gate();
  origin_.script(url_path(blobs[0]), {Answer::status(404).held(failing)});
  for (int i = 1; i <= 5; ++i) origin_.script(url_path(blobs[i]), {Answer::serve().held(others)});
  auto running =
      std::async(std::launch::async, [&] { return download(source_, blobs, staging_, progress_); });
  // Waiting for all six requests settles that blobs 0 to 5 are taken before anything fails.
  // Indices are handed out in order, so 6 and 7 are the ones left.
  EXPECT_TRUE(others->wait_for_arrivals(5));
  EXPECT_TRUE(failing->wait_for_arrivals(1));
  failing->open();
  // The failing thread ends only after it has told the others to stop; then they may finish.
  for (int i = 0; i < 60'000 && download_threads().size() == 6; ++i) {
    // Polls until one of the six threads is gone, for up to 60,000 sleeps of a millisecond, so a
    // pool that does not stop lets the test go on and fail instead of hanging.
    std::this_thread::sleep_for(1ms);
  }
  // Opened any sooner, a thread that finished its blob might still see no stop and take blobs[6].
  others->open();

  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "GET /" + url_path(blobs[0]) +
                                            " after 1 attempts: the server answered with status "
                                            "404");
  for (int i = 1; i <= 5; ++i) {
    // Blobs under way at the failure are completed and stay staged, though download as a whole
    // fails; a later run can keep them.
    EXPECT_EQ(read_file(staging_ / blobs[i].digest.to_string()), contents_[blobs[i].digest]);
  }
  EXPECT_EQ(origin_.requests(url_path(blobs[6])), 0);
  EXPECT_EQ(origin_.requests(url_path(blobs[7])), 0);
  // The five that finished; the failed blob adds nothing.
  EXPECT_EQ(progress_.files_done.load(), 5u);
}

TEST_F(DownloadTest, ABlobThatCannotBeRenamedIntoPlaceFails) {
  const auto blobs = publish(1);
  const fs::path final_path = staging_ / blobs[0].digest.to_string();
  // Put where the blob should go. The fetch into the part file still succeeds, so it is the rename
  // that fails.
  write_file(final_path / "in the way", "x");  // a folder that is not empty
  const auto result = download(source_, blobs, staging_, progress_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "renaming " + final_path.string() + ".part into place: Is a directory");
  // A blob counts after its rename, so a complete fetch that could not be put in place leaves the
  // count at 0.
  EXPECT_EQ(progress_.files_done.load(), 0u);
  EXPECT_FALSE(fs::exists(final_path.string() + ".part"));
}

// ---------------------------------------------------------------------------------------------
// The download stage over a source that does not check what it wrote

// Whatever a source writes, only the blob the release names is put in place: the stage checks
// each part whole and takes back the bytes of one that is not.
TEST(DownloadFromASource, OnlyAWholeBlobIsPutInPlace) {
  const std::string content = "the level's bytes, all of them";
  const Digest digest = digest_of(content);
  struct Case {
    std::string name;
    std::function<void(MemorySource&)> fault;
    std::string failure;  // with {part} for the part file; empty: the blob is put in place
  };
  // The second half of the message is the same for every part that fails the check, so the cases
  // spell out just what was found.
  const std::string asks =
      fmt::format(", and the release asks for {} bytes hashing to {}", content.size(), digest);
  // The doubled braces come out of fmt::format as a literal {part}, which the loop fills in.
  // Against the 30 bytes asked for, the bad parts have 9 bytes, 30 others that differ by digest
  // alone, and 31. The last two cases fail in the source, whose own error must come through
  // unchanged.
  const Case cases[] = {
      {"whole", [](MemorySource&) {}, ""},
      {"short body", [&](MemorySource& source) { source.serve(digest, content.substr(0, 9)); },
       fmt::format("{{part}} holds 9 bytes hashing to {}", digest_of(content.substr(0, 9))) + asks},
      {"other bytes of the same size",
       [&](MemorySource& source) { source.serve(digest, std::string(content.size(), 'x')); },
       fmt::format("{{part}} holds {} bytes hashing to {}", content.size(),
                   digest_of(std::string(content.size(), 'x'))) +
           asks},
      {"a body that runs on", [&](MemorySource& source) { source.serve(digest, content + "!"); },
       fmt::format("{{part}} holds {} bytes hashing to {}", content.size() + 1,
                   digest_of(content + "!")) +
           asks},
      {"a failure after some bytes",
       [&](MemorySource& source) { source.fail_after(digest, 5, "the link went down"); },
       "the link went down"},
      {"nothing to serve", [](MemorySource&) {}, fmt::format("{} is not in this source", digest)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path staging = dir / ".staging";
    fs::create_directories(staging);
    MemorySource source;
    // The fault of "nothing to serve" does nothing, just like that of "whole"; leaving the content
    // out here is what makes the two differ.
    if (c.name != "nothing to serve") source.put(content);
    c.fault(source);
    Progress progress;
    // The counters start at 0 of one file and 30 bytes for each case, with a staging folder and a
    // source of its own.
    progress.begin(Phase::Downloading, 1, content.size());
    LogCapture log;

    const auto result = download(source, {Blob{digest, content.size()}}, staging, progress);
    const fs::path final_path = staging / digest.to_string();
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(read_file(final_path), content);
      EXPECT_EQ(progress.files_done.load(), 1u);
      EXPECT_EQ(progress.bytes_done.load(), content.size());
    } else {
      ASSERT_FALSE(result);
      std::string failure = c.failure;
      if (const auto at = failure.find("{part}"); at != std::string::npos) {
        // The path is known only here, since every case has its own temporary folder; 6 is the
        // length of "{part}".
        failure.replace(at, 6, final_path.native() + ".part");
      }
      EXPECT_EQ(result.error().to_string(), failure);
      EXPECT_TRUE(fs::is_empty(staging));  // neither the blob nor its part
      EXPECT_EQ(progress.files_done.load(), 0u);
      // Bytes are taken back in two places: by the stage's check when a part is not whole, such as
      // all 31 of the body that runs on, and by the source when its own fetch fails.
      EXPECT_EQ(progress.bytes_done.load(), 0u);
    }
    // The failed parts were removed without trouble, so there is nothing to warn of.
    EXPECT_THAT(log.records(), IsEmpty());
    // One request even after a failure: the stage does not try a blob again.
    EXPECT_EQ(source.requests(digest), 1u);
  }
}

// A resumed download asks the source only for what staging does not hold whole.
TEST(DownloadFromASource, GatherAsksOnlyForWhatStagingLacks) {
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir.path(), dir.path());
  // "c" and "d" share their content, so the four files come to three blobs, and "new" must be
  // asked for once.
  ReleaseFiles files{.files = {{"a", "kept"}, {"b", "damaged"}, {"c", "new"}, {"d", "new"}},
                     .game = "a"};
  const Release release = files.release();
  MemorySource source;
  files.publish(source);
  fs::create_directories(layout.staging());
  write_file(layout.staging() / blob_name("kept"), "kept");
  // The right name and length with the wrong bytes, so the sweep has to hash it, drop it and leave
  // it to be fetched again.
  write_file(layout.staging() / blob_name("damaged"), "DAMAGED");
  Progress progress;

  must(gather(source, difference::Plan{.fetch = release.files}, release, layout, progress));
  // Unordered because the threads may reach the source in either order. The matcher also rules out
  // a request for "kept" and a second one for "new".
  EXPECT_THAT(source.all_requests(), UnorderedElementsAre(digest_of("damaged"), digest_of("new")));
  for (const auto& content : {"kept", "damaged", "new"}) {
    EXPECT_EQ(read_file(layout.staging() / blob_name(content)), content);
  }
  const auto seen = progress.snapshot();
  EXPECT_EQ(seen.phase, static_cast<std::uint8_t>(Phase::Downloading));
  EXPECT_EQ(seen.files_total, 2u);
  // The sweep had checked two candidates as well, "kept" and "damaged", so 2 here and not 4 shows
  // that the count starts again when the phase changes to Downloading.
  EXPECT_EQ(seen.files_done, 2u);
  EXPECT_EQ(seen.bytes_done, seen.bytes_total);
}

}  // namespace
}  // namespace hm_update::download
