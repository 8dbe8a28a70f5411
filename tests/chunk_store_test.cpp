// Big files that changed slightly, updated by the installed launcher from the object store on
// this machine (scripts/object-store): straight from the bucket's public address, which serves one
// range a request, and through nginx as a caching proxy in front of it (slices of 1 MiB, each
// kept: a CDN's stand-in). Each checks the install byte for byte and what the store logged:
// each request's path, range, status and body bytes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/installed_launcher.hpp"
#include "support/object_store.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/slight_changes.hpp"
#include "support/temp_dir.hpp"
#include "update/layout.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::digests;
using hm_testing::game_files;
using hm_testing::MachineStore;
using hm_testing::read_file;
using hm_testing::SampleOrigin;
using hm_testing::write_file;

constexpr std::string_view kFirst = "2026.11.02.1";
constexpr std::string_view kSecond = "2026.11.02.2";
constexpr std::uint64_t kSlice = 1 << 20;

std::string digest_of(const std::string& bytes) {
  return hm_wire::Digest::of_bytes(bytes).to_string();
}

std::string shown(const std::vector<MachineStore::Logged>& log) {
  std::string text;
  for (const auto& e : log) {
    text += fmt::format("  {} {} [{}] {} {}\n", e.method, e.path, e.range, e.status, e.bytes);
  }
  return text;
}

// The first and last byte of a single range "bytes=a-b"; none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> single_range(const std::string& range) {
  std::uint64_t first = 0, last = 0;
  char end = 0;
  if (std::sscanf(range.c_str(), "bytes=%lu-%lu%c", &first, &last, &end) != 2) return {};
  return std::pair{first, last};
}

// The launcher in its installed place; the releases are published to the store, and the sample
// origin's nginx stands as the caching proxy where a test wants one.
class ChunkStore : public hm_testing::InstalledLauncherTest {
 protected:
  ChunkStore() : InstalledLauncherTest({.publish = false}) {}
  static void SetUpTestSuite() {
    InstalledLauncherTest::SetUpTestSuite();
    store_ = new MachineStore;
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
    InstalledLauncherTest::TearDownTestSuite();
  }
  void SetUp() override {
    ASSERT_TRUE(store_->started) << "the object store did not start: " << store_->failure;
    ASSERT_NO_FATAL_FAILURE(InstalledLauncherTest::SetUp());
  }

  static const MachineStore& store() { return *store_; }
  std::string public_origin() const { return store().public_origin() + "/" + prefix_; }

  void publish(const BuildFiles& files, std::string_view version) {
    const fs::path build = dir_ / "builds" / std::string(version);
    for (const auto& [path, content] : files) write_file(build / path, content);
    fs::permissions(build / SampleOrigin::kGame, fs::perms(0755));
    const auto published = hm_testing::run_program(
        HM_PUBLISH,
        {"--build", build.string(), "--game", std::string(SampleOrigin::kGame), "--version",
         std::string(version), "--to", "s3://" + store().bucket() + "/" + prefix_},
        store().credentials());
    ASSERT_EQ(published.status, 0) << published.out << published.err;
  }

  // The chunker's largest chunk, from the manifest's key, read from the bucket as players do.
  std::uint64_t max_chunk(std::string_view version) {
    const fs::path copy = dir_ / "manifest.json";
    const auto got = store().aws(
        {"s3", "cp",
         fmt::format("s3://{}/{}/release/macos-arm64/{}.json", store().bucket(), prefix_, version),
         copy.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    const auto manifest = nlohmann::json::parse(read_file(copy));
    EXPECT_TRUE(manifest.contains("chunk_indexes")) << "the release announces no indexes";
    return manifest.contains("chunk_indexes")
               ? manifest["chunk_indexes"]["max"].get<std::uint64_t>()
               : 0;
  }

  // A run of the launcher installed under `install` (its own bundle, made on first use) against
  // `origin`, to its end; the release's files are then exactly `files`.
  void run_player(const fs::path& install, const std::string& origin, const BuildFiles& files) {
    const auto layout = hm_update::InstallLayout::bundled(install, install);
    if (!fs::exists(layout.executable)) {
      fs::create_directories(layout.executable.parent_path());
      fs::copy_file(HM_LAUNCHER, layout.executable);
    }
    const auto ran = hm_testing::run_program(
        layout.executable, {"--install-root", install.string(), "--origin", origin},
        run_environment());
    EXPECT_EQ(ran.status, 0) << ran.err << read_file(layout.root / "logs/hollowmere-launcher.log");
    EXPECT_EQ(digests(game_files(layout.root)), digests(files));
  }

  // The store's log from entry `from` on, for the blobs and indexes of this test's prefix.
  std::vector<MachineStore::Logged> store_log(std::size_t from) const {
    const auto all = store().logged();
    std::vector<MachineStore::Logged> mine;
    const std::string under = "/" + store().bucket() + "/" + prefix_ + "/";
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].path.find(under + "blob/") != std::string::npos ||
          all[i].path.find(under + "chunks/") != std::string::npos) {
        mine.push_back(all[i]);
      }
    }
    return mine;
  }
  // The entries of `log` for the blob or index of `digest`.
  static std::vector<MachineStore::Logged> of(const std::vector<MachineStore::Logged>& log,
                                              std::string_view kind, const std::string& digest) {
    std::vector<MachineStore::Logged> entries;
    for (const auto& entry : log) {
      if (entry.path.ends_with(fmt::format("/{}/{}", kind, digest))) entries.push_back(entry);
    }
    return entries;
  }

  static inline MachineStore* store_ = nullptr;
  const hm_testing::SlightChanges pair_ = hm_testing::slight_changes(read_file(HM_SAMPLE_GAME));
  // Each test its own prefix in the one bucket.
  std::string prefix_ =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(ChunkStore, StraightFromTheBucketEachRequestAsksForOneRange) {
  ASSERT_NO_FATAL_FAILURE(publish(pair_.first, kFirst));
  const fs::path install = dir_ / "player";
  ASSERT_NO_FATAL_FAILURE(run_player(install, public_origin(), pair_.first));
  ASSERT_NO_FATAL_FAILURE(publish(pair_.second, kSecond));
  const std::uint64_t max = max_chunk(kSecond);
  ASSERT_GT(max, 0u);
  const std::size_t mark = store().logged().size();

  ASSERT_NO_FATAL_FAILURE(run_player(install, public_origin(), pair_.second));
  const auto log = store_log(mark);
  std::uint64_t downloaded = 0, changed_sizes = 0;
  for (const auto& [path, new_bytes] : pair_.big) {
    SCOPED_TRACE(path);
    const std::string digest = digest_of(pair_.second.at(path));
    const auto index = of(log, "chunks", digest);
    ASSERT_EQ(index.size(), 1u) << shown(log);
    EXPECT_EQ(index[0].status, 200);
    const auto blob = of(log, "blob", digest);
    EXPECT_FALSE(blob.empty());
    std::uint64_t bytes = 0;
    for (const auto& request : blob) {
      EXPECT_TRUE(single_range(request.range)) << "not one range: [" << request.range << "]";
      EXPECT_EQ(request.status, 206) << request.range;
      bytes += request.bytes;
    }
    EXPECT_LE(bytes, new_bytes + 3 * max) << shown(blob);
    downloaded += bytes;
    changed_sizes += pair_.second.at(path).size();
  }
  EXPECT_LT(downloaded * 4, changed_sizes) << shown(log);
}

// Two players on the first release update through the proxy: the store sends the first one's
// changed chunks in the proxy's slices, and nothing of the blobs to the second, whose ranges the
// proxy has kept.
TEST_F(ChunkStore, ThroughACachingProxyTheStoreSendsSlicesOnceForEveryPlayer) {
  ASSERT_TRUE(origin_.serve_as({.cache_in_front_of = public_origin()}));
  ASSERT_NO_FATAL_FAILURE(publish(pair_.first, kFirst));
  const fs::path one = dir_ / "one", two = dir_ / "two";
  ASSERT_NO_FATAL_FAILURE(run_player(one, origin_.address(), pair_.first));
  ASSERT_NO_FATAL_FAILURE(run_player(two, origin_.address(), pair_.first));
  ASSERT_NO_FATAL_FAILURE(publish(pair_.second, kSecond));
  const std::uint64_t max = max_chunk(kSecond);
  ASSERT_GT(max, 0u);

  const std::size_t store_mark = store().logged().size();
  const std::size_t proxy_mark = origin_.logged().size();
  ASSERT_NO_FATAL_FAILURE(run_player(one, origin_.address(), pair_.second));
  const auto first_log = store_log(store_mark);
  const auto proxied = origin_.logged();
  // The launcher's own requests, as the proxy answered them.
  std::uint64_t launcher_bytes = 0;
  std::set<std::string> big;
  for (const auto& [path, new_bytes] : pair_.big)
    big.insert("/blob/" + digest_of(pair_.second.at(path)));
  for (std::size_t i = proxy_mark; i < proxied.size(); ++i) {
    if (!big.contains(proxied[i].path)) continue;
    EXPECT_EQ(proxied[i].status, 206) << proxied[i].path << " [" << proxied[i].range << "]";
    launcher_bytes += proxied[i].bytes;
  }
  std::uint64_t store_bytes = 0, allowed = 0, changed_sizes = 0;
  for (const auto& [path, new_bytes] : pair_.big) {
    SCOPED_TRACE(path);
    const std::string digest = digest_of(pair_.second.at(path));
    for (const auto& request : of(first_log, "blob", digest)) {
      // Whole slices, whatever the launcher asked for.
      const auto range = single_range(request.range);
      ASSERT_TRUE(range) << "[" << request.range << "]";
      EXPECT_EQ(range->first % kSlice, 0u) << request.range;
      EXPECT_EQ(request.status, 206) << request.range;
      store_bytes += request.bytes;
    }
    // The slices the allowed ranges can touch: one more than they fill, for each change.
    allowed += ((new_bytes + 3 * max) / kSlice + 2) * kSlice;
    changed_sizes += pair_.second.at(path).size();
  }
  // The first player's changed chunks are nowhere but in the store yet.
  EXPECT_GT(store_bytes, 0u);
  EXPECT_LE(store_bytes, allowed) << shown(first_log);
  EXPECT_LT(store_bytes, changed_sizes) << shown(first_log);
  EXPECT_LT(launcher_bytes * 4, changed_sizes);

  const std::size_t second_mark = store().logged().size();
  ASSERT_NO_FATAL_FAILURE(run_player(two, origin_.address(), pair_.second));
  // The indexes and the blobs' slices are all kept by the proxy.
  EXPECT_THAT(store_log(second_mark), ::testing::IsEmpty()) << shown(store_log(second_mark));
}

}  // namespace
