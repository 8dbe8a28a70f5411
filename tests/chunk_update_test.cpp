// The installed launcher updating big files that changed slightly, against nginx over HTTPS with
// the chunk indexes the publishing tool writes: only the chunks it cannot find on the disk come
// down, as ranges, and every way the road can fail (no indexes, damaged ones, an index that
// lies, a server that answers ranges with whole bodies) costs that blob a whole download and
// never the install. Each case checks the install byte for byte and what the server logged:
// each request's path, range, status and body bytes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/installed_launcher.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/slight_changes.hpp"
#include "support/temp_dir.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::digests;
using hm_testing::game_files;
using hm_testing::read_file;
using hm_testing::SampleOrigin;
using hm_testing::write_file;
using hm_wire::Digest;

constexpr std::string_view kFirst = "2026.11.02.1";
constexpr std::string_view kSecond = "2026.11.02.2";

std::string digest_of(const std::string& bytes) { return Digest::of_bytes(bytes).to_string(); }

// What the server logged for one blob: its index's requests and the blob's own.
struct Traffic {
  std::vector<SampleOrigin::Logged> index;
  std::vector<SampleOrigin::Logged> ranged;  // with a Range header
  std::vector<SampleOrigin::Logged> whole;   // without one
  std::uint64_t bytes() const {
    std::uint64_t sum = 0;
    for (const auto* list : {&ranged, &whole}) {
      for (const auto& entry : *list) sum += entry.bytes;
    }
    return sum;
  }
};

std::map<std::string, Traffic> traffic_by_digest(const std::vector<SampleOrigin::Logged>& log) {
  std::map<std::string, Traffic> traffic;
  for (const auto& entry : log) {
    if (entry.path.starts_with("/chunks/")) {
      traffic[entry.path.substr(8)].index.push_back(entry);
    } else if (entry.path.starts_with("/blob/")) {
      auto& blob = traffic[entry.path.substr(6)];
      (entry.range.empty() ? blob.whole : blob.ranged).push_back(entry);
    }
  }
  return traffic;
}

std::string shown(const std::vector<SampleOrigin::Logged>& log) {
  std::string text;
  for (const auto& e : log) {
    text += fmt::format("  {} [{}] {} {} {}\n", e.path, e.range, e.status, e.bytes, e.cache);
  }
  return text;
}

// The launcher in its installed place and an origin with nothing published yet; the test
// publishes the pair of releases.
class ChunkUpdate : public hm_testing::InstalledLauncherTest {
 protected:
  ChunkUpdate() : InstalledLauncherTest({.publish = false}) {}

  // The launcher installs the first release; the second is published.
  void install_first() {
    ASSERT_TRUE(origin_.publish(pair_.first, kFirst));
    const auto installed = run();
    ASSERT_EQ(installed.status, 0) << installed.log;
    ASSERT_EQ(digests(game_files(root())), digests(pair_.first));
    ASSERT_TRUE(origin_.publish(pair_.second, kSecond));
    const auto manifest = nlohmann::json::parse(read_file(manifest_path(kSecond)));
    ASSERT_TRUE(manifest.contains("chunk_indexes")) << "the release announces no indexes";
    const auto& key = manifest["chunk_indexes"];
    max_chunk_ = key["max"].get<std::uint64_t>();
    smallest_ = key["smallest"].get<std::uint64_t>();
    for (const auto& [path, new_bytes] : pair_.changed) {
      ASSERT_EQ(pair_.big.contains(path), pair_.second.at(path).size() >= smallest_)
          << path << " is not on the side of the index threshold the test expects";
    }
    mark_ = origin_.logged().size();
  }

  fs::path manifest_path(std::string_view version) const {
    return origin_.served() / fmt::format("release/macos-arm64/{}.json", version);
  }

  // The launcher updates to the second release, which it installs byte for byte; what the server
  // logged meanwhile.
  std::vector<SampleOrigin::Logged> update() {
    const auto updated = run();
    updated_log_ = updated.log;
    EXPECT_EQ(updated.status, 0) << updated.log;
    EXPECT_EQ(digests(game_files(root())), digests(pair_.second)) << updated.log;
    const auto all = origin_.logged();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
  }

  // The most a blob of `path` may cost over the ranges road: its new bytes, and the chunks its
  // one change touches: the one it starts in, the one its end falls in and the one after, where
  // the cut points may take a chunk to fall in step again; each at most `max` bytes.
  std::uint64_t allowance(const std::string& path) const {
    return pair_.big.at(path) + 3 * max_chunk_;
  }

  // The big changed blob at `path` in the second release.
  std::string big_digest(const std::string& path) const { return digest_of(pair_.second.at(path)); }

  // Every big changed blob came by ranges that nginx answered with 206, within its allowance.
  void expect_ranges_only(const std::map<std::string, Traffic>& traffic, const std::string& path,
                          std::uint64_t extra = 0) {
    SCOPED_TRACE(path);
    const auto it = traffic.find(big_digest(path));
    ASSERT_NE(it, traffic.end()) << "nothing was asked of the blob or its index";
    const Traffic& blob = it->second;
    ASSERT_EQ(blob.index.size(), 1u);
    EXPECT_EQ(blob.index[0].status, 200);
    EXPECT_TRUE(blob.whole.empty()) << shown(blob.whole);
    EXPECT_FALSE(blob.ranged.empty());
    for (const auto& range : blob.ranged) EXPECT_EQ(range.status, 206) << range.range;
    EXPECT_LE(blob.bytes(), allowance(path) + extra) << shown(blob.ranged);
    EXPECT_EQ(said(big_digest(path) + " is downloaded whole: "), 0) << updated_log_;
  }

  // How many times the update's log says `text`.
  int said(const std::string& text) const {
    int count = 0;
    for (auto at = updated_log_.find(text); at != std::string::npos;
         at = updated_log_.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  const hm_testing::SlightChanges pair_ = hm_testing::slight_changes(read_file(HM_SAMPLE_GAME));
  std::uint64_t max_chunk_ = 0;
  std::uint64_t smallest_ = 0;
  std::size_t mark_ = 0;     // entries the server logged before the update
  std::string updated_log_;  // what the launcher logged while it updated
};

TEST_F(ChunkUpdate,
       OnlyTheChangedChunksComeDownAsRangesBothWaysAndAMovedFileIsFoundInItsOldFolder) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  const auto log = update();
  const auto traffic = traffic_by_digest(log);
  std::uint64_t downloaded = 0, changed_sizes = 0;
  for (const auto& [path, new_bytes] : pair_.big) {
    // The atlas moved from Game/Data/Maps: its old content is found all the same.
    expect_ranges_only(traffic, path);
    downloaded += traffic.at(big_digest(path)).bytes();
    changed_sizes += pair_.second.at(path).size();
  }
  EXPECT_LT(downloaded * 4, changed_sizes) << shown(log);

  // The small changed file comes whole, with no index asked for; nothing else is fetched.
  const auto& readme = traffic.at(digest_of(pair_.second.at("Game/readme.txt")));
  EXPECT_TRUE(readme.index.empty()) << shown(readme.index);
  ASSERT_EQ(readme.whole.size(), 1u) << shown(log);
  EXPECT_EQ(readme.whole[0].status, 200);
  std::set<std::string> wanted = {digest_of(pair_.second.at("Game/readme.txt"))};
  for (const auto& [path, bytes] : pair_.big) wanted.insert(big_digest(path));
  for (const auto& [digest, blob] : traffic) EXPECT_TRUE(wanted.contains(digest)) << digest;

  // A launcher that found the install whole asks for the pointer and nothing more.
  const auto again = run();
  EXPECT_EQ(again.status, 0) << again.log;
  EXPECT_EQ(again.requests, std::vector<std::string>{"/channel/stable/macos-arm64.json"});

  // And back to the first release, from chunks of the second: the rewritten bytes, the chunk the
  // appended block began in, the atlas without the bytes put in, each with its chunks around.
  ASSERT_TRUE(origin_.publish(pair_.first, kFirst));
  const std::size_t back_mark = origin_.logged().size();
  const auto back = run();
  EXPECT_EQ(back.status, 0) << back.log;
  EXPECT_EQ(digests(game_files(root())), digests(pair_.first)) << back.log;
  const auto all = origin_.logged();
  const auto back_traffic =
      traffic_by_digest({all.begin() + static_cast<std::ptrdiff_t>(back_mark), all.end()});
  for (const auto& [path, new_bytes] :
       std::map<std::string, std::uint64_t>{{"Game/Data/world.pak", 4096},
                                            {"Game/Data/music.pak", 0},
                                            {"Game/Data/Maps/atlas.pak", 0}}) {
    SCOPED_TRACE(path);
    const auto it = back_traffic.find(digest_of(pair_.first.at(path)));
    ASSERT_NE(it, back_traffic.end());
    EXPECT_TRUE(it->second.whole.empty()) << shown(it->second.whole);
    EXPECT_LE(it->second.bytes(), new_bytes + 3 * max_chunk_) << shown(it->second.ranged);
  }
}

TEST_F(ChunkUpdate, AFileThePlayerChangedCostsOnlyTheChunksThatDiffer) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  // The same size, so the record is trusted and the change is seen only chunk by chunk.
  std::string world = read_file(root() / "Game/Data/world.pak");
  hm_testing::rewrite(world, 1 << 20, 8192, 99);
  write_file(root() / "Game/Data/world.pak", world);

  const auto traffic = traffic_by_digest(update());
  expect_ranges_only(traffic, "Game/Data/world.pak", 8192 + 3 * max_chunk_);
  expect_ranges_only(traffic, "Game/Data/music.pak");
}

// What a player's machine may hold where a big file was: a link to a file of the player's
// outside the install (its old content, even), a named pipe that no one writes to. The road
// neither waits on it nor changes anything behind it; the file is fetched and the install is
// exact.
TEST_F(ChunkUpdate, ALinkOrAPipeWhereABigFileWasIsNeitherWaitedOnNorWrittenThrough) {
  const fs::path world = "Game/Data/world.pak";
  const fs::path outside = dir_ / "Documents/world.pak";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> put;  // in place of the installed file
  };
  const std::vector<Case> cases = {
      {"a link to the player's own copy",
       [&](const fs::path& at) {
         write_file(outside, pair_.first.at(world.generic_string()));
         fs::remove(at);
         fs::create_symlink(outside, at);
       }},
      {"a named pipe",
       [&](const fs::path& at) {
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << std::strerror(errno);
       }},
      {"a named pipe where the file that moves was",
       [&](const fs::path& at) {
         const fs::path moved = at.parent_path() / "Maps/atlas.pak";
         fs::remove(moved);
         ASSERT_EQ(::mkfifo(moved.c_str(), 0644), 0) << std::strerror(errno);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    ASSERT_NO_FATAL_FAILURE(install_first());
    c.put(root() / world);
    if (HasFatalFailure()) return;
    const auto before = fs::exists(outside) ? read_file(outside) : "";
    const auto updated = run({}, std::chrono::seconds(120));
    EXPECT_EQ(updated.status, 0) << updated.log;
    EXPECT_EQ(digests(game_files(root())), digests(pair_.second)) << updated.log;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / world)));
    if (fs::exists(outside)) {
      EXPECT_EQ(read_file(outside), before);
    }
  }
}

// Each way the chunk road can fail, for some blobs: those blobs come whole, the others by ranges,
// and the install is exact.
TEST_F(ChunkUpdate, EveryFailureOnTheRoadCostsThatBlobAWholeDownloadAndNeverTheInstall) {
  const auto index_of = [&](const std::string& digest) {
    return origin_.served() / "chunks" / digest;
  };
  struct Case {
    std::string name;
    std::function<void()> spoil;     // done to the origin before the update
    std::set<std::string> whole;     // the big files that come whole
    std::string warning;             // logged once for each of them, after its digest
    int index_status = 200;          // what their index requests got
    bool kept_from_a_range = false;  // a 200 to a range request is the whole blob
  };
  const std::set<std::string> all = {"Game/Data/world.pak", "Game/Data/music.pak",
                                     "Game/Data/Textures/atlas.pak"};
  const std::vector<Case> cases = {
      {"the indexes removed from the origin", [&] { fs::remove_all(origin_.served() / "chunks"); },
       all, " is downloaded whole: the origin has no chunk index for it\n", 404},
      {"indexes that do not parse",
       [&] {
         for (const auto& path : all) write_file(index_of(big_digest(path)), "not an index");
       },
       all, " is downloaded whole: its chunk index is not one: "},
      {"an index that parses and lies: the old file's chunks under the new blob's name",
       [&] {
         // The same size, so the index adds up, and every chunk is found on the disk: the
         // assembled file is the old one, which the check at the end refuses.
         std::string index = read_file(index_of(digest_of(pair_.first.at("Game/Data/world.pak"))));
         ASSERT_TRUE(index.starts_with("HMCHUNK1")) << "the index has another layout";
         const auto digest = Digest::parse(big_digest("Game/Data/world.pak"));
         ASSERT_TRUE(digest);
         const auto raw = digest->bytes();
         index.replace(16, raw.size(), reinterpret_cast<const char*>(raw.data()), raw.size());
         write_file(index_of(big_digest("Game/Data/world.pak")), index);
       },
       {"Game/Data/world.pak"},
       " is downloaded whole: "},
      {"a server that answers ranges with the whole body",
       [&] { ASSERT_TRUE(origin_.serve_as({.whole_bodies = true})); }, all,
       " is kept whole: the origin answered a range with the whole blob\n", 200, true},
  };
  const fs::path indexes = origin_.served() / "chunks";
  const fs::path kept = dir_ / "indexes as published";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from a fresh install of the first release, and the indexes as published (an
    // index already on the origin is never written again).
    fs::remove_all(root());
    ASSERT_TRUE(origin_.serve_as({}));
    if (fs::exists(kept)) {
      fs::remove_all(indexes);
      fs::copy(kept, indexes, fs::copy_options::recursive);
    }
    ASSERT_NO_FATAL_FAILURE(install_first());
    if (!fs::exists(kept)) fs::copy(indexes, kept, fs::copy_options::recursive);
    c.spoil();
    if (HasFatalFailure()) return;
    const auto log = update();
    const auto traffic = traffic_by_digest(log);
    for (const auto& path : all) {
      if (!c.whole.contains(path)) {
        expect_ranges_only(traffic, path);
        continue;
      }
      SCOPED_TRACE(path);
      const std::uint64_t size = pair_.second.at(path).size();
      const Traffic& blob = traffic.at(big_digest(path));
      ASSERT_EQ(blob.index.size(), 1u) << shown(log);
      EXPECT_EQ(blob.index[0].status, c.index_status);
      // The whole blob came once, in full.
      int full = 0;
      for (const auto* list : {&blob.ranged, &blob.whole}) {
        for (const auto& entry : *list) full += entry.status == 200 && entry.bytes == size;
      }
      EXPECT_EQ(full, 1) << shown(log);
      EXPECT_EQ(said(big_digest(path) + c.warning), 1) << updated_log_;
      if (c.kept_from_a_range) {
        // The whole body a range request got is the blob: it is not asked for again.
        EXPECT_TRUE(blob.whole.empty()) << shown(log);
      } else {
        ASSERT_EQ(blob.whole.size(), 1u) << shown(log);
        EXPECT_EQ(blob.whole[0].status, 200);
      }
    }
  }
}

// A big blob of which little is on the disk is fetched in pieces, each of which a server that
// answers ranges with whole bodies would answer whole: the first whole answer is kept, and the
// blob comes down once.
TEST_F(ChunkUpdate, ABigBlobInPiecesFromAServerAnsweringRangesWholeComesDownOnce) {
  ASSERT_TRUE(origin_.publish(pair_.first, kFirst));
  ASSERT_EQ(run().status, 0);
  BuildFiles second = pair_.second;
  const std::string path = "Game/Data/cinematics.pak";
  // Its first MiB is found in the installed world.pak, the 20 MiB after it nowhere.
  second[path] =
      pair_.first.at("Game/Data/world.pak").substr(0, 1 << 20) + hm_testing::bytes_of(20 << 20, 21);
  ASSERT_TRUE(origin_.publish(second, kSecond));
  ASSERT_TRUE(origin_.serve_as({.whole_bodies = true}));
  mark_ = origin_.logged().size();

  const auto updated = run();
  EXPECT_EQ(updated.status, 0) << updated.log;
  EXPECT_EQ(digests(game_files(root())), digests(second)) << updated.log;
  const auto all = origin_.logged();
  const auto traffic =
      traffic_by_digest({all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()});
  const Traffic& blob = traffic.at(digest_of(second.at(path)));
  int full = 0;
  for (const auto* list : {&blob.ranged, &blob.whole}) {
    for (const auto& entry : *list) full += entry.bytes == second.at(path).size();
  }
  EXPECT_EQ(full, 1) << shown(blob.ranged) << shown(blob.whole);
}

// A launcher killed while it puts a big blob together leaves its part in staging; the next run
// checks the part chunk by chunk against the index, keeps what is there and fetches the rest.
TEST_F(ChunkUpdate, APartAKilledRunLeftIsTakenUpWhereItStood) {
  ASSERT_TRUE(origin_.publish(pair_.first, kFirst));
  ASSERT_EQ(run().status, 0);
  BuildFiles second = pair_.second;
  const std::string path = "Game/Data/cinematics.pak";
  const std::uint64_t size = 1 + (20 << 20);
  // Its first MiB is found in the installed world.pak, the rest nowhere: it comes as ranges.
  second[path] = pair_.first.at("Game/Data/world.pak").substr(0, 1 << 20) +
                 hm_testing::bytes_of(size - (1 << 20), 22);
  ASSERT_TRUE(origin_.publish(second, kSecond));
  const fs::path part = layout_.staging() / (digest_of(second.at(path)) + ".part");

  // Slowly, so that the kill comes with part of the blob in the part and the rest still to come.
  ASSERT_TRUE(origin_.serve_as({.rate = "2m"}));
  auto& killed = start();
  std::uint64_t held = 0;  // bytes the part held when the launcher was killed
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (held < (4u << 20) && std::chrono::steady_clock::now() < deadline && killed.running()) {
    struct stat status {};
    if (::stat(part.c_str(), &status) == 0)
      held = static_cast<std::uint64_t>(status.st_blocks) * 512;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(killed.running()) << "the launcher ended before it was killed:\n" << killed.log();
  launcher_.reset();  // SIGKILL
  ASSERT_GE(held, 4u << 20) << "the part did not grow";
  ASSERT_TRUE(fs::exists(part));

  ASSERT_TRUE(origin_.serve_as({}));
  mark_ = origin_.logged().size();
  const auto finished = run();
  EXPECT_EQ(finished.status, 0) << finished.log;
  EXPECT_EQ(digests(game_files(root())), digests(second)) << finished.log;
  const auto all = origin_.logged();
  const auto traffic =
      traffic_by_digest({all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()});
  const Traffic& blob = traffic.at(digest_of(second.at(path)));
  EXPECT_TRUE(blob.whole.empty()) << shown(blob.whole);
  // What the part held is not asked for again, but for the chunks it held only in part.
  const auto max = nlohmann::json::parse(read_file(manifest_path(kSecond)))["chunk_indexes"]["max"]
                       .get<std::uint64_t>();
  EXPECT_LE(blob.bytes(), size - held + 6 * max) << shown(blob.ranged);
}

// A launcher that knows nothing of indexes reads a manifest without the key: the same launcher on
// the same origin with the key taken out of the manifest makes today's requests alone (the
// pointer, the manifest, each new blob whole) although the indexes are still served.
TEST_F(ChunkUpdate, WithoutTheManifestsKeyTheLauncherMakesTodaysRequestsAlone) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  auto manifest = nlohmann::ordered_json::parse(read_file(manifest_path(kSecond)));
  // The key is the manifest's one addition, after the documents' own keys, in schema 1.
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema", "platform", "version", "commit", "published",
                                      "launcher", "bootstrap", "game", "files", "chunk_indexes"}));
  EXPECT_EQ(manifest["schema"], 1);
  manifest.erase("chunk_indexes");
  write_file(manifest_path(kSecond), manifest.dump(2) + "\n");
  ASSERT_TRUE(fs::exists(origin_.served() / "chunks" / big_digest("Game/Data/world.pak")));

  const auto log = update();
  std::multiset<std::string> paths;
  for (const auto& entry : log) {
    // The launcher opens its transfers' connections ahead with a request of the origin's root,
    // as it did before indexes.
    if (entry.path == "/") continue;
    EXPECT_EQ(entry.range, "") << entry.path;
    EXPECT_EQ(entry.status, 200) << entry.path;
    paths.insert(entry.path);
  }
  std::multiset<std::string> wanted = {"/channel/stable/macos-arm64.json",
                                       fmt::format("/release/macos-arm64/{}.json", kSecond)};
  for (const auto& [path, bytes] : pair_.changed) {
    wanted.insert("/blob/" + digest_of(pair_.second.at(path)));
  }
  EXPECT_EQ(paths, wanted) << shown(log);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [path, content] : pair_.second) sizes[digest_of(content)] = content.size();
  for (const auto& [digest, blob] : traffic_by_digest(log)) {
    ASSERT_EQ(blob.whole.size(), 1u);
    EXPECT_EQ(blob.whole[0].bytes, sizes.at(digest));
  }
}

}  // namespace
