/*
 * Checks how the blobs of a release reach the staging folder when its origin keeps chunk indexes:
 * chunks already on this disk are reused and the rest is fetched as byte ranges. The planning of
 * ranges is tested alone first, and the later tests share one fixture. A typical test installs a
 * file that differs a little from the release, publishes the release to an in-memory origin, runs
 * a plan through `gather`, and compares the staged blob and the recorded requests with what that
 * difference should cost. Installed files and leftover parts must be written before the gather,
 * which can reuse them. The last two tests go through the HTTP client and through a file service
 * that stops changing the disk part way.
 */
#include "update/chunk_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>

#include "support/log_capture.hpp"
#include "support/memory_origin.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/apply.hpp"
#include "update/client.hpp"

namespace hm_update::download {
namespace {

namespace fs = std::filesystem;
using hm_testing::Answer;
using hm_testing::bytes_of;
using hm_testing::game_files;
using hm_testing::kTestIndexes;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::MemoryOrigin;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::ReleaseFiles;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Level = hm_core::log::Level;
using Request = MemoryOrigin::Request;

RelativePath path(std::string_view text) { return must(RelativePath::parse(text)); }
Digest digest_of(std::string_view content) { return Digest::of_bytes(content); }

// `content` with `length` bytes from `at` flipped.
std::string changed(std::string content, std::size_t at, std::size_t length) {
  // XOR with a mask that is not zero alters every byte it touches, so the whole stretch is sure to
  // differ. The same call made twice gives the old content back. `at + length` must not pass the
  // end of `content`: nothing checks it here.
  for (std::size_t i = at; i < at + length; ++i) content[i] = static_cast<char>(content[i] ^ 0x33);
  return content;
}

// ---------------------------------------------------------------------------------------------
// Planning the ranges

TEST(RangesToFetch, MergesAcrossSmallGapsAndCutsLargeRangesEvenly) {
  struct Case {
    std::string_view name;
    std::vector<Stretch> needed;
    // `gap` is the most unneeded bytes worth fetching to join two stretches; `piece` is the
    // longest range allowed, and 0 leaves ranges uncut.
    std::uint64_t gap, piece;
    std::vector<Stretch> expected;
  };
  // Worked through: {0, 5} ends at 5 and {15, 5} starts at 15, a gap of 10, so a limit of 10 joins
  // them into {0, 20}. Nine bytes with pieces of 8 need two ranges, split 5 and 4 rather than 8
  // and 1. {0, 6} and {8, 6} join into 14 bytes first, and these are then cut into 7 and 7.
  const std::vector<Case> cases{
      {"nothing", {}, 10, 0, {}},
      {"a gap as large as allowed is fetched", {{0, 5}, {15, 5}}, 10, 0, {{0, 20}}},
      {"a gap one byte larger is not", {{0, 5}, {16, 5}}, 10, 0, {{0, 5}, {16, 5}}},
      {"runs merge on", {{0, 1}, {2, 1}, {4, 1}, {100, 1}}, 1, 0, {{0, 5}, {100, 1}}},
      {"a range of exactly a piece is one", {{7, 8}}, 0, 8, {{7, 8}}},
      {"one byte more is two even pieces", {{7, 9}}, 0, 8, {{7, 5}, {12, 4}}},
      {"merged before cut", {{0, 6}, {8, 6}}, 2, 7, {{0, 7}, {7, 7}}},
      {"empty stretches count for nothing", {{0, 0}, {3, 2}}, 0, 0, {{3, 2}}},
  };
  for (const auto& c : cases) {
    // The name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(ranges_to_fetch(c.needed, c.gap, c.piece), c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The chunk road through the download stage

class ChunkRoadTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so `layout_` is ready. Tests put part files
  // straight into staging, which has to exist by then.
  ChunkRoadTest() { fs::create_directories(layout_.staging()); }

  // The release of `files`, its origin keeping indexes; every content on the origin.
  Release publish(const std::map<std::string, std::string>& files) {
    // The game is the first name in the map's order, so `files` must hold at least one entry.
    ReleaseFiles made{.files = files, .game = files.begin()->first};
    for (const auto& [name, content] : files) origin_.put(content);
    Release release = made.release();
    release.chunk_indexes = kTestIndexes;
    return release;
  }
  // The plan that fetches `fetch` of `release` and removes `remove`.
  difference::Plan plan(const Release& release, const std::vector<std::string>& fetch,
                        const std::vector<std::string>& remove = {}) {
    // Fetched files keep the release's order. A name in `fetch` that the release lacks is passed
    // over silently, so a misspelt one shows up as a blob that was not staged. The launcher is
    // left unset; a test that replaces it sets it afterwards.
    difference::Plan made;
    for (const auto& file : release.files) {
      if (std::find(fetch.begin(), fetch.end(), file.path.str()) != fetch.end()) {
        made.fetch.push_back(file);
      }
    }
    for (const auto& name : remove) made.remove.push_back(path(name));
    return made;
  }
  void install_file(const std::string& name, std::string_view content) {
    fs::create_directories((layout_.root / name).parent_path());
    write_file(layout_.root / name, content);
  }
  // The source is made anew from the plan on each call, so between two gathers of one test the
  // state that carries over is the disk, `origin_` and `progress_`.
  hm_core::Result<void> gather(const Release& release, const difference::Plan& plan) {
    const ChunkSource source(origin_, origin_, chunk_road(kTestIndexes, plan, layout_));
    return download::gather(source, plan, release, layout_, progress_);
  }
  // Finished blobs are named by their digest alone. A blob still under its `.part` name is not
  // found here.
  std::string staged(std::string_view content) const {
    return read_file(layout_.staging() / digest_of(content).to_string());
  }
  std::vector<LogRecord> warnings(const LogCapture& log) const {
    std::vector<LogRecord> found;
    for (const auto& record : log.records()) {
      if (record.level == Level::warn) found.push_back(record);
    }
    return found;
  }
  // The figures end as the bytes the origin sent.
  void expect_honest_figures() const {
    // Bytes reused from the disk are in neither figure. When 64 KiB are staged and 8 KiB or less
    // come from the origin, the total ends at those few KiB and not at 64.
    const auto seen = progress_.snapshot();
    EXPECT_EQ(seen.bytes_done, origin_.blob_bytes());
    EXPECT_EQ(seen.bytes_total, origin_.blob_bytes());
  }

  // The order matters: `layout_` is built from `dir_`, so `dir_` has to be declared first.
  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_ / "Applications", dir_ / "data");
  MemoryOrigin origin_;
  Progress progress_;
};

// The installed file differs from the release in 40 bytes, so the index lets everything outside
// the touched chunks be copied from it.
TEST_F(ChunkRoadTest, AFileThePlayerChangedCostsOnlyTheChunksThatDiffer) {
  const std::string release_pak = bytes_of(64 * 1024, 1);
  install_file("Game/data.pak", changed(release_pak, 30'000, 40));  // the player's edit
  const Release release = publish({{"Game/data.pak", release_pak}});

  LogCapture log;
  must(gather(release, plan(release, {"Game/data.pak"})));
  EXPECT_EQ(staged(release_pak), release_pak);
  EXPECT_EQ(origin_.count(Request::index), 1u);
  EXPECT_EQ(origin_.count(Request::whole), 0u);
  // If the edit lies across a chunk boundary, the two chunks it touches are neighbours, and
  // planning joins them into one range.
  EXPECT_EQ(origin_.count(Request::range), 1u);
  // The edit touches a chunk or two, each at most 4 KiB.
  EXPECT_GT(origin_.blob_bytes(), 40u);
  EXPECT_LE(origin_.blob_bytes(), 2u * kTestIndexes.chunker.max);
  expect_honest_figures();
  EXPECT_THAT(warnings(log), ::testing::IsEmpty());
}

// A seed larger than what the scan holds at once is read and cut in pieces: chunks on either side
// of each join, and the last one, are found where they are in the file.
TEST_F(ChunkRoadTest, ASeedReadInManyPiecesGivesEveryChunkItHolds) {
  // The 5,000 bytes past 3 MiB make the file end away from a round size, so the last piece read is
  // a short one.
  const std::string release_pak = bytes_of(3 * 1024 * 1024 + 5000, 4);
  std::string installed = release_pak;
  // The edits lie near the start, at 1 MiB, just past 2 MiB, and inside the last 10 bytes. Were
  // chunks misplaced after a join, much of the 3,150,728 bytes would be fetched and the limit of
  // 32,768 below would break.
  for (const std::size_t at : {std::size_t{100}, std::size_t{1} << 20, (std::size_t{2} << 20) + 7,
                               release_pak.size() - 10}) {
    installed = changed(installed, at, 4);
  }
  install_file("Game/data.pak", installed);
  const Release release = publish({{"Game/data.pak", release_pak}});

  must(gather(release, plan(release, {"Game/data.pak"})));
  EXPECT_EQ(staged(release_pak), release_pak);
  EXPECT_EQ(origin_.count(Request::whole), 0u);
  // Four edits, each costing the chunk or two around it.
  EXPECT_LE(origin_.blob_bytes(), 4u * 2u * kTestIndexes.chunker.max);
  expect_honest_figures();
}

// The release no longer has `Old/pak0.pak`; it is the plan's list of removals that names it, so a
// file about to be removed has to serve as a seed too.
TEST_F(ChunkRoadTest, ContentMovedBetweenFoldersIsTakenFromItsOldPlace) {
  const std::string pak = bytes_of(48 * 1024, 2);
  const std::string appended = bytes_of(3000, 3);
  const std::string small = "a small file, fetched whole";
  install_file("Old/pak0.pak", pak);
  const Release release = publish({{"New/pak0.pak", pak + appended}, {"New/readme", small}});
  const auto moving = plan(release, {"New/pak0.pak", "New/readme"}, {"Old/pak0.pak"});

  // This runs the full install instead of `gather` alone, because the old file must still be there
  // while the new one is assembled and be gone at the end.
  must(apply::install(ChunkSource(origin_, origin_, chunk_road(kTestIndexes, moving, layout_)),
                      release, Channel::Stable, moving, layout_, progress_));
  EXPECT_EQ(game_files(layout_.root),
            (std::map<std::string, std::string>{{"New/pak0.pak", pak + appended},
                                                {"New/readme", small}}));
  // The small file came whole; of the pak, the appended bytes and the chunk they end.
  EXPECT_EQ(origin_.count(Request::whole), 1u);
  EXPECT_EQ(origin_.count(Request::index), 1u);
  // The old pak's last chunk ended where the file did, at 49,152. With bytes appended, that chunk
  // may be cut elsewhere, so up to one chunk of old bytes comes again: at most 27 + 3,000 + 4,096
  // = 7,123 bytes.
  EXPECT_LE(origin_.blob_bytes(), small.size() + appended.size() + kTestIndexes.chunker.max);
}

// Nothing is installed here, so the part file is the one thing on disk that can spare a download.
TEST_F(ChunkRoadTest, APartLeftByAKilledRunKeepsWhatChecksOutAndTheRestIsFetched) {
  const std::string pak = bytes_of(64 * 1024, 4);
  const Release release = publish({{"pak", pak}});
  const fs::path part = layout_.staging() / (digest_of(pak).to_string() + ".part");

  struct Case {
    std::string_view name;
    std::string part;
    std::uint64_t at_least, at_most;  // of what is fetched
    std::size_t wholes;               // with nothing to keep, the blob comes whole
  };
  // A part of 40 KiB leaves 24 KiB to fetch, and up to 4,096 more for the chunk its end cuts
  // through. With "tail" added, every chunk of the blob checks out, so no blob bytes are fetched
  // and the surplus must not reach the staged file.
  const std::vector<Case> cases{
      {"cut off at 40 KiB", pak.substr(0, 40 * 1024), 24 * 1024, 24 * 1024 + 4096, 0},
      {"whole but for a damaged stretch", changed(pak, 20'000, 100), 100, 2 * 4096, 0},
      {"longer than the blob", pak + "tail", 0, 0, 0},
      {"other bytes throughout", bytes_of(64 * 1024, 5), 64 * 1024, 64 * 1024, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(part, c.part);
    // Clears the record of requests, so the counts below are those of this case.
    origin_.forget();
    must(gather(release, plan(release, {"pak"})));
    EXPECT_EQ(staged(pak), pak);
    EXPECT_FALSE(fs::exists(part));
    // Even the part with nothing to keep costs an index, since its bytes can't be judged without
    // one.
    EXPECT_EQ(origin_.count(Request::index), 1u);
    EXPECT_EQ(origin_.count(Request::whole), c.wholes);
    EXPECT_GE(origin_.blob_bytes(), c.at_least);
    EXPECT_LE(origin_.blob_bytes(), c.at_most);
    // The next case has to start from its part alone, not from a finished blob.
    fs::remove(layout_.staging() / digest_of(pak).to_string());
  }
}

TEST_F(ChunkRoadTest, EachFailureOnTheRoadCostsThatBlobAWholeDownloadLoggedOnce) {
  const std::string pak = bytes_of(32 * 1024, 6);
  const std::string other = bytes_of(32 * 1024, 7);
  const Digest digest = digest_of(pak);
  // The last chunk is made one byte longer, so the lengths add up to 32,769 for a blob of 32,768.
  // The index still encodes properly; its sum is what gives it away.
  const auto not_adding_up = [&] {
    auto index = hm_testing::index_of(pak);
    index.chunks.back().length += 1;
    return index.encode();
  }();
  struct Case {
    std::string_view name;
    std::function<void(MemoryOrigin&)> fault;
    std::string warning;  // after the digest
    std::size_t wholes;   // whole downloads of the blob
  };
  // A range answered with the whole blob has `wholes` 0: the bytes came in reply to a range
  // request and are kept, so no second request follows. The other faults end in one whole
  // download.
  const std::vector<Case> cases{
      {"no index", [&](MemoryOrigin& o) { o.put(pak, false); },
       " is downloaded whole: the origin has no chunk index for it", 1},
      {"an index that is no index", [&](MemoryOrigin& o) { o.serve_index(digest, "HMCHUNK1 no"); },
       " is downloaded whole: its chunk index is not one: ", 1},
      {"an index that does not add up",
       [&](MemoryOrigin& o) { o.serve_index(digest, not_adding_up); },
       " is downloaded whole: its chunk index is not one: ", 1},
      {"a range answered with the whole blob",
       [&](MemoryOrigin& o) { o.answer_ranges(digest, MemoryOrigin::Ranges::whole); },
       " is kept whole: the origin answered a range with the whole blob", 0},
      {"a range of other bytes",
       [&](MemoryOrigin& o) { o.answer_ranges(digest, MemoryOrigin::Ranges::other); },
       " is downloaded whole: " + (layout_.staging() / digest.to_string()).native() +
           ".part holds ",
       1},
      {"a range refused",
       [&](MemoryOrigin& o) { o.answer_ranges(digest, MemoryOrigin::Ranges::refused); },
       " is downloaded whole: GET /blob/" + digest.to_string(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh origin for each case keeps one fault from reaching the next. The fault goes in after
    // both blobs are put, since it replaces what the origin would otherwise answer.
    MemoryOrigin origin;
    origin.put(pak);
    origin.put(other);
    c.fault(origin);
    origin_.forget();
    fs::remove_all(layout_.staging());
    fs::create_directories(layout_.staging());
    fs::remove_all(layout_.root / "Game");
    // Both files differ from the release by one byte, so both have a seed and a reason to ask for
    // a range. `b.pak` has no fault and shows that the trouble stays with one blob.
    install_file("Game/a.pak", changed(pak, 100, 1));
    install_file("Game/b.pak", changed(other, 100, 1));
    ReleaseFiles files{.files = {{"Game/a.pak", pak}, {"Game/b.pak", other}}, .game = "Game/a.pak"};
    Release release = files.release();
    release.chunk_indexes = kTestIndexes;
    const auto both = plan(release, {"Game/a.pak", "Game/b.pak"});

    LogCapture log;
    Progress progress;
    must(download::gather(ChunkSource(origin, origin, chunk_road(kTestIndexes, both, layout_)),
                          both, release, layout_, progress));
    EXPECT_EQ(staged(pak), pak);
    EXPECT_EQ(staged(other), other);
    const auto records = warnings(log);
    // ASSERT, because `records[0]` is read next.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "hm_update::apply");
    EXPECT_THAT(records[0].message, ::testing::StartsWith(digest.to_string() + c.warning));
    std::size_t wholes = 0;
    for (const auto& request : origin.requests()) {
      wholes += request.kind == Request::whole && request.digest == digest;
      // The other blob keeps to its road.
      if (request.digest != digest) {
        EXPECT_NE(request.kind, Request::whole);
      }
    }
    EXPECT_EQ(wholes, c.wholes);
    // The figures must match what was sent even when a blob took a range and then a whole
    // download.
    const auto seen = progress.snapshot();
    EXPECT_EQ(seen.bytes_done, origin.blob_bytes());
    EXPECT_EQ(seen.bytes_total, origin.blob_bytes());
  }
}

TEST_F(ChunkRoadTest, SmallBlobsAndAnOriginWithoutIndexesGoWholeWithNoRequestMore) {
  const std::string pak = bytes_of(32 * 1024, 8);
  // One byte below the limit, the largest blob for which no index is asked.
  const std::string small = bytes_of(kTestIndexes.smallest - 1, 9);
  install_file("pak", changed(pak, 10, 1));
  const Release release = publish({{"pak", pak}, {"small", small}});
  const auto both = plan(release, {"pak", "small"});

  // Below `smallest` the origin keeps no index: none is asked for.
  must(gather(release, both));
  EXPECT_EQ(origin_.count(Request::index), 1u);
  EXPECT_EQ(origin_.count(Request::whole), 1u);

  // A release without the key: the origin's own source, whole blobs and nothing else.
  Release plain = release;
  plain.chunk_indexes.reset();
  // Names under `.invalid` don't resolve. The reader is needed just to build the sources, whose
  // types are then compared.
  Reader reader("https://origin.invalid");
  const auto source = origin_source(reader, plain, both, layout_);
  EXPECT_NE(dynamic_cast<const ReaderSource*>(source.get()), nullptr);
  EXPECT_EQ(dynamic_cast<const ReaderSource*>(origin_source(reader, release, both, layout_).get()),
            nullptr);
}

TEST_F(ChunkRoadTest, TheLaunchersContentComesWholeWithoutAnIndexAsked) {
  const std::string pak = bytes_of(32 * 1024, 16);
  const std::string bootstrap = bytes_of(32 * 1024, 17);
  install_file("pak", changed(pak, 10, 1));
  ReleaseFiles files{.files = {{"pak", pak}}, .game = "pak", .bootstrap = bootstrap};
  Release release = files.release();
  release.chunk_indexes = kTestIndexes;
  origin_.put(pak);
  origin_.put(bootstrap);  // an index too, as an origin may keep one of every large blob
  // `plan` leaves the launcher out, so it is added by hand.
  auto replacing = plan(release, {"pak"});
  replacing.launcher = release.launcher;

  must(gather(release, replacing));
  EXPECT_EQ(staged(bootstrap), bootstrap);
  EXPECT_EQ(origin_.count(Request::index), 1u);
  for (const auto& request : origin_.requests()) {
    // An equality of two conditions, so it holds both ways: the launcher's content is requested
    // whole and in no other way, and the pak is not requested whole at all. The one index counted
    // above is therefore the pak's.
    EXPECT_EQ(request.kind == Request::whole, request.digest == digest_of(bootstrap));
  }
}

TEST_F(ChunkRoadTest, ALargeRangeIsFetchedInPiecesThatIdleTransfersShare) {
  // The installed 8,192 bytes spare less than the 12,345 past two pieces. At least 4,153 bytes
  // more than two pieces are left to fetch, which takes three ranges.
  const std::string blob = bytes_of(kRangePiece * 2 + 12'345, 10);
  install_file("big.pak", blob.substr(0, 8192));  // its first chunks, and nothing more
  const Release release = publish({{"big.pak", blob}});
  const auto big = plan(release, {"big.pak"});
  must(gather(release, big));
  EXPECT_EQ(staged(blob), blob);
  std::vector<Stretch> ranges;
  for (const auto& request : origin_.requests()) {
    if (request.kind == Request::range) ranges.push_back(Stretch{request.offset, request.length});
  }
  // Transfers run side by side, so the requests may be recorded in any order.
  std::sort(ranges.begin(), ranges.end(),
            [](const Stretch& a, const Stretch& b) { return a.offset < b.offset; });
  ASSERT_EQ(ranges.size(), 3u);
  // The seed's start is reused, but its last chunk is cut short by the end of the file, so the
  // missing range begins somewhere inside the first 8,192 bytes.
  EXPECT_GT(ranges[0].offset, 0u);
  EXPECT_LT(ranges[0].offset, 8192u);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_LE(ranges[i].length, kRangePiece);
    if (i > 0) {
      // Each range starts where the one before ended: no byte is left out or fetched twice.
      EXPECT_EQ(ranges[i].offset, ranges[i - 1].offset + ranges[i - 1].length);
    }
  }
  EXPECT_EQ(ranges.back().offset + ranges.back().length, blob.size());
  expect_honest_figures();

  // An origin that answers a range with the whole blob sends it once, not once a piece.
  fs::remove(layout_.staging() / digest_of(blob).to_string());
  origin_.forget();
  origin_.answer_ranges(digest_of(blob), MemoryOrigin::Ranges::whole);
  Progress progress;
  must(download::gather(ChunkSource(origin_, origin_, chunk_road(kTestIndexes, big, layout_)), big,
                        release, layout_, progress));
  EXPECT_EQ(staged(blob), blob);
  // The first range brings the entire blob, so the two other pieces must not be asked for any
  // more.
  EXPECT_EQ(origin_.count(Request::range), 1u);
  EXPECT_EQ(origin_.count(Request::whole), 0u);
  EXPECT_EQ(origin_.blob_bytes(), blob.size());
}

TEST_F(ChunkRoadTest, WithNothingOnThisMachineToReuseNoIndexIsAskedFor) {
  const std::string pak = bytes_of(32 * 1024, 14);
  const Release release = publish({{"pak", pak}});
  // With no installed file and no part, an index would cost a request and save nothing.
  must(gather(release, plan(release, {"pak"})));
  EXPECT_EQ(staged(pak), pak);
  EXPECT_EQ(origin_.count(Request::index), 0u);
  EXPECT_EQ(origin_.count(Request::whole), 1u);
  expect_honest_figures();
}

// ---------------------------------------------------------------------------------------------
// Through the client

TEST_F(ChunkRoadTest, ThroughTheClientAnOriginWithIndexesIsAskedForRangesAndOneWithoutForBlobs) {
  const std::string pak = bytes_of(48 * 1024, 15);
  const std::string changed_pak = changed(pak, 24'000, 8);
  const std::string blob_key = "blob/" + digest_of(changed_pak).to_string();
  const std::string index_key = "chunks/" + digest_of(changed_pak).to_string();
  ReleaseFiles files{.files = {{"pak", changed_pak}}, .game = "pak"};
  const Release plain = files.release();
  Release chunked = plain;
  chunked.chunk_indexes = kTestIndexes;
  const auto fetch = plan(plain, {"pak"});

  struct Case {
    std::string_view name;
    const Release* release;
    std::vector<Answer> answers;  // of the blob
    std::map<std::string, int> requests;
    bool ranged;
  };
  // The reader takes a 200 answer to a range as the whole blob, so one request is enough. In the
  // last case "bytes 0-3/4" is not the Content-Range asked for: the reader refuses it without
  // retrying, and the fallback makes a second request for the blob.
  const std::vector<Case> cases{
      {"no chunk_indexes in the manifest", &plain, {}, {{blob_key, 1}}, false},
      {"chunk_indexes", &chunked, {}, {{blob_key, 1}, {index_key, 1}}, true},
      {"a range answered whole",
       &chunked,
       {Answer::whole()},
       {{blob_key, 1}, {index_key, 1}},
       true},
      {"a range answered with other bytes",
       &chunked,
       {Answer::partial("bytes 0-3/4", "abcd")},
       {{blob_key, 2}, {index_key, 1}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.root);
    fs::create_directories(layout_.staging());
    install_file("pak", pak);
    TestOrigin origin;
    origin.put(blob_key, changed_pak);
    origin.put(index_key, hm_testing::index_of(changed_pak).encode());
    origin.script(blob_key, c.answers);
    // The sleep does nothing, so a retry would not slow the test.
    Reader reader(origin.url(), [](std::chrono::milliseconds) {});
    Progress progress;
    const auto source = origin_source(reader, *c.release, fetch, layout_);
    must(download::gather(*source, fetch, *c.release, layout_, progress));
    EXPECT_EQ(staged(changed_pak), changed_pak);
    EXPECT_EQ(origin.all_requests(), c.requests);
    const auto ranges = origin.ranges(blob_key);
    // `front` and `back` below need at least one entry.
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges.front().starts_with("bytes="), c.ranged) << ranges.front();
    if (c.ranged) {
      // A second request is the fallback to the whole blob and carries no range. With a single
      // request, `back` is the ranged one itself.
      EXPECT_EQ(ranges.back().empty(), c.requests.at(blob_key) == 2) << ranges.back();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Kills at every step

// Stands for a process killed after `survive` changes to the disk: every change after them fails
// and changes nothing, reads go on.
class FrozenFiles final : public hm_platform::ForwardingFileService {
 public:
  explicit FrozenFiles(long survive)
      : ForwardingFileService(hm_platform::system_files()), survive_(survive) {}
  // Refused changes are counted too, so after a run that nothing stopped this is the number of
  // changes it made.
  long steps() const { return steps_.load(); }

  hm_core::Result<hm_platform::File> open(const fs::path& path,
                                          hm_platform::OpenMode mode) override {
    // The mode is tested first, so opening a file to read uses up no step.
    if (mode != hm_platform::OpenMode::read && !step()) return frozen();
    return ForwardingFileService::open(path, mode);
  }
  hm_core::Result<void> write(int handle, std::string_view bytes) override {
    if (!step()) return frozen();
    return ForwardingFileService::write(handle, bytes);
  }
  hm_core::Result<void> write_at(int handle, std::string_view bytes,
                                 std::uint64_t offset) override {
    if (!step()) return frozen();
    return ForwardingFileService::write_at(handle, bytes, offset);
  }
  hm_core::Result<void> set_size(int handle, std::uint64_t size) override {
    if (!step()) return frozen();
    return ForwardingFileService::set_size(handle, size);
  }
  hm_core::Result<hm_platform::RangeCopy> clone_range(int from, std::uint64_t from_offset, int to,
                                                      std::uint64_t to_offset,
                                                      std::uint64_t length) override {
    if (!step()) return frozen();
    return ForwardingFileService::clone_range(from, from_offset, to, to_offset, length);
  }
  hm_core::Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (!step()) return frozen();
    return ForwardingFileService::rename(from, to);
  }
  hm_core::Result<bool> remove_file(const fs::path& path) override {
    if (!step()) return frozen();
    return ForwardingFileService::remove_file(path);
  }
  hm_core::Result<void> remove_folder(const fs::path& path) override {
    if (!step()) return frozen();
    return ForwardingFileService::remove_folder(path);
  }
  hm_core::Result<bool> make_folder(const fs::path& path) override {
    if (!step()) return frozen();
    return ForwardingFileService::make_folder(path);
  }

 private:
  // `fetch_add` gives the count before this call. With `survive` 2 the calls see 0, 1, 2: two go
  // through, the third fails, and so do those after it, as the count only grows.
  bool step() { return steps_.fetch_add(1) < survive_; }
  static std::unexpected<hm_core::Error> frozen() {
    return hm_core::fail("the process was killed here");
  }

  long survive_;
  // Atomic, since transfers that run side by side may change files at the same moment.
  std::atomic<long> steps_{0};
};

TEST_F(ChunkRoadTest, AKillAtAnyStepOfAnAssemblyLeavesStagingSound) {
  // One blob from a seed, a part of a killed run and ranges; one from a seed and ranges.
  const std::string a = bytes_of(40 * 1024, 11);
  const std::string b = bytes_of(24 * 1024, 12);
  const std::string new_a = changed(a, 5'000, 10) + bytes_of(2000, 13);
  const std::string new_b = changed(b, 20'000, 10);
  const Release release = publish({{"a", new_a}, {"b", new_b}});
  const auto both = plan(release, {"a", "b"});
  // Every round has to start from the same disk: both old files and a part with the first 9,000
  // bytes of the new `a`, which include its edit at 5,000.
  const auto reset = [&] {
    fs::remove_all(layout_.root);
    install_file("a", a);
    install_file("b", b);
    fs::create_directories(layout_.staging());
    write_file(layout_.staging() / (digest_of(new_a).to_string() + ".part"), new_a.substr(0, 9000));
  };

  reset();
  long steps = 0;
  {
    // A limit far above what the run needs, so nothing fails and the changes are simply counted.
    FrozenFiles counting(1'000'000);
    const hm_platform::ScopedFileService swapped(counting);
    must(gather(release, both));
    steps = counting.steps();
  }
  // Without this, a count of 0 would let the loop below run no round and the test pass having
  // checked nothing.
  ASSERT_GT(steps, 4);
  for (long survive = 0; survive < steps; ++survive) {
    SCOPED_TRACE(survive);
    reset();
    {
      FrozenFiles frozen(survive);
      // The swap ends with this block, so the checks and the next run use the real file service
      // again.
      const hm_platform::ScopedFileService swapped(frozen);
      (void)gather(release, both);
    }
    // Whatever is under a blob's name is that blob.
    for (const auto& entry : fs::directory_iterator(layout_.staging())) {
      const auto name = entry.path().filename().native();
      // A part may be left half written: the next run checks its chunks before it builds on them.
      if (name.ends_with(".part")) continue;
      EXPECT_EQ(digest_of(read_file(entry.path())).to_string(), name);
    }
    // And the next run finishes from there.
    must(gather(release, both));
    EXPECT_EQ(staged(new_a), new_a);
    EXPECT_EQ(staged(new_b), new_b);
  }
}

}  // namespace
}  // namespace hm_update::download
