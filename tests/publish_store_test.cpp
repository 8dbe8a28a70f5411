// Publishing to a real object store (scripts/object-store) with hollowmere-publish, and the real
// launcher installing and updating from the bucket's public address as from any origin. awscli
// reads the bucket as a reader that shares no code with the tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "command_line.hpp"
#include "maintain.hpp"
#include "platform/this_process.hpp"
#include "publish.hpp"
#include "s3_store.hpp"
#include "support/object_store.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::bytes_of;
using hm_testing::game_files;
using hm_testing::MachineStore;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::RunResult;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;

constexpr std::string_view kGame = hm_testing::SampleOrigin::kGame;

// A build of the sample game and `count` data files, the same bytes for the same seed.
BuildFiles build_of(int count, unsigned seed) {
  BuildFiles files{{std::string(kGame), read_file(HM_SAMPLE_GAME)},
                   {"Game/readme.txt", "Hollowmere, built for the store\n"}};
  for (int i = 0; i < count; ++i) {
    files.emplace(fmt::format("Game/Data/level-{}/chunk-{:03}.pak", i % 3, i),
                  bytes_of(20'000 + 7'919 * i, seed + i));
  }
  return files;
}

std::string digest_of(const std::string& content) {
  return hm_wire::Digest::of_bytes(content).to_string();
}

// One object as awscli lists it.
struct Listed {
  std::string modified;
  std::string etag;
  std::uint64_t size = 0;
  friend bool operator==(const Listed&, const Listed&) = default;
};

class PublishToStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store_ = new MachineStore; }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(store_->started) << "the object store did not start: " << store_->failure;
  }

  static const MachineStore& store() { return *store_; }

  // The origin under `prefix` in the bucket: as the tool names it, and as players read it.
  std::string bucket_origin() const { return "s3://" + store().bucket() + "/" + prefix_; }
  std::string public_origin() const { return store().public_origin() + "/" + prefix_; }

  // Writes the build into a folder of its own and publishes it with the tool.
  RunResult publish(const BuildFiles& files, std::string_view version,
                    std::vector<std::string> more = {}) {
    const fs::path build = write_build(files, version);
    std::vector<std::string> arguments = {
        "--build",   build.string(),       "--game", std::string(kGame),
        "--version", std::string(version), "--to",   bucket_origin()};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run_program(HM_PUBLISH, arguments, store().credentials());
  }

  fs::path write_build(const BuildFiles& files, std::string_view version) {
    const fs::path build = dir_ / "builds" / std::string(version);
    fs::remove_all(build);
    for (const auto& [path, content] : files) write_file(build / path, content);
    fs::permissions(build / kGame, fs::perms(0755));
    return build;
  }

  // The tool's other commands, with the store's keys.
  RunResult tool(std::vector<std::string> arguments) {
    return run_program(HM_PUBLISH, arguments, store().credentials());
  }

  // Every object under the prefix, by key under it, as awscli lists it.
  std::map<std::string, Listed> listing() {
    const auto listed = store().aws(
        {"s3api", "list-objects-v2", "--bucket", store().bucket(), "--prefix", prefix_ + "/",
         "--query", "Contents[].[Key,LastModified,ETag,Size]", "--output", "text"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::map<std::string, Listed> objects;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string key;
      Listed object;
      if (fields >> key >> object.modified >> object.etag >> object.size) {
        objects.emplace(key.substr(prefix_.size() + 1), object);
      }
    }
    return objects;
  }

  // What the channel's pointer names, read by awscli.
  std::string pointed_version(std::string_view channel = "stable") {
    const fs::path copy = dir_ / "pointer.json";
    fs::remove(copy);
    const auto got = store().aws(
        {"s3", "cp",
         fmt::format("s3://{}/{}/channel/{}/macos-arm64.json", store().bucket(), prefix_, channel),
         copy.string()});
    if (got.status != 0) return "";
    auto pointer = hm_wire::ChannelPointer::from_json(read_file(copy));
    return pointer ? pointer->version.to_string() : "unreadable";
  }

  // The launcher, installed in a folder of its own, run against the bucket's public address.
  RunResult launch(const fs::path& install) {
    const auto layout = hm_update::InstallLayout::bundled(install, install);
    if (!fs::exists(layout.executable)) {
      fs::create_directories(layout.executable.parent_path());
      fs::copy_file(HM_LAUNCHER, layout.executable);
    }
    return run_program(layout.executable,
                       {"--install-root", install.string(), "--origin", public_origin()},
                       {"DISPLAY=" + x_.display()});
  }

  // An install by the launcher from the bucket: the files of `release`, and its game started.
  void expect_launcher_installs(const fs::path& install, const BuildFiles& release, int starts) {
    const auto run = launch(install);
    const auto root = hm_update::InstallLayout::bundled(install, install).root;
    EXPECT_EQ(run.status, 0) << run.out << run.err
                             << read_file(root / "logs/hollowmere-launcher.log");
    EXPECT_EQ(digests(game_files(root)), digests(release));
    EXPECT_THAT(hm_testing::game_output(root / "logs/hollowmere.log", starts),
                HasSubstr("cwd: " + root.string()));
  }

  // Files by their digests, which read better than their bytes when they differ.
  static std::map<std::string, std::string> digests(const BuildFiles& files) {
    std::map<std::string, std::string> result;
    for (const auto& [path, content] : files) result.emplace(path, digest_of(content));
    return result;
  }

  static inline MachineStore* store_ = nullptr;
  TempDir dir_;
  // Each test its own prefix in the one bucket.
  std::string prefix_ =
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  hm_testing::XServer x_{false};
};

// What changed between two listings: the keys written (new, or written again) since the first.
std::set<std::string> written_between(const std::map<std::string, Listed>& before,
                                      const std::map<std::string, Listed>& after) {
  std::set<std::string> written;
  for (const auto& [key, object] : after) {
    const auto it = before.find(key);
    if (it == before.end() || it->second != object) written.insert(key);
  }
  return written;
}

TEST_F(PublishToStore, TheLauncherInstallsFromTheBucketAndASecondReleaseUploadsOnlyItsNewBlobs) {
  const BuildFiles first = build_of(12, 1);
  const auto published = publish(first, "2026.10.01.1");
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_THAT(published.out, HasSubstr("published the macos-arm64 release 2026.10.01.1: 14 files"));
  // A CDN in front of the bucket asks again for the pointer each time, and keeps the rest.
  auto cache_control = [&](const std::string& key) {
    auto head = store().aws({"s3api", "head-object", "--bucket", store().bucket(), "--key",
                             prefix_ + "/" + key, "--query", "CacheControl", "--output", "text"});
    EXPECT_EQ(head.status, 0) << head.err;
    return head.out.substr(0, head.out.find('\n'));
  };
  EXPECT_EQ(cache_control("channel/stable/macos-arm64.json"), "no-cache");
  for (const std::string& key : {"blob/" + digest_of(first.at(std::string(kGame))),
                                 std::string("release/macos-arm64/2026.10.01.1.json"),
                                 std::string("download/Hollowmere-2026.10.01.1-macos-arm64.zip")}) {
    EXPECT_EQ(cache_control(key), "public, max-age=31536000, immutable") << key;
  }
  const fs::path install = dir_ / "install";
  expect_launcher_installs(install, first, 1);

  // Three files change, one goes, one comes; everything else is the same bytes.
  BuildFiles second = first;
  second["Game/Data/level-0/chunk-000.pak"] = bytes_of(30'000, 101);
  second["Game/Data/level-1/chunk-004.pak"] = bytes_of(30'001, 102);
  second["Game/readme.txt"] = "Hollowmere, the second release\n";
  second.erase("Game/Data/level-2/chunk-005.pak");
  second["Game/Data/new/chunk.pak"] = bytes_of(30'002, 103);
  const auto before = listing();
  // The store keeps the time of writing to the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto again = publish(second, "2026.10.01.2");
  ASSERT_EQ(again.status, 0) << again.err;
  const auto after = listing();

  std::set<std::string> expected = {"release/macos-arm64/2026.10.01.2.json",
                                    "channel/stable/macos-arm64.json",
                                    "download/Hollowmere-2026.10.01.2-macos-arm64.zip"};
  for (const char* path : {"Game/Data/level-0/chunk-000.pak", "Game/Data/level-1/chunk-004.pak",
                           "Game/readme.txt", "Game/Data/new/chunk.pak"}) {
    expected.insert("blob/" + digest_of(second.at(path)));
  }
  EXPECT_EQ(written_between(before, after), expected);
  EXPECT_THAT(again.out, HasSubstr(", 4 new blobs ("));
  EXPECT_THAT(again.out,
              HasSubstr("against 2026.10.01.1 on stable: 1 files added, 3 changed, 1 removed"));
  EXPECT_EQ(pointed_version(), "2026.10.01.2");

  expect_launcher_installs(install, second, 2);
}

// The child of the kill test: publishes with the store's keys from its environment and ends by
// SIGKILL at the step HM_KILL_AT names. Skipped when run on its own.
class KillingStore final : public hm_publish::Store {
 public:
  KillingStore(std::unique_ptr<Store> inner, std::string at) : inner_(std::move(inner)), at_(at) {}
  std::string name(std::string_view key) const override { return inner_->name(key); }
  std::size_t parallel() const override { return 1; }  // one step at a time, so a kill is exact
  hm_core::Result<std::optional<hm_publish::StoredObject>> stat(
      std::string_view key) const override {
    return inner_->stat(key);
  }
  hm_core::Result<std::optional<std::string>> read(std::string_view key) const override {
    return inner_->read(key);
  }
  hm_core::Result<std::optional<hm_publish::Content>> hash(
      std::string_view key, std::uint64_t at_most, hm_wire::Chunking* chunking) const override {
    return inner_->hash(key, at_most, chunking);
  }
  hm_core::Result<bool> holds(std::string_view key,
                              const hm_publish::Content& content) const override {
    return inner_->holds(key, content);
  }
  hm_core::Result<std::vector<hm_publish::StoredObject>> list(
      std::string_view prefix) const override {
    return inner_->list(prefix);
  }
  hm_core::Result<void> put_file(std::string_view key, const fs::path& source,
                                 const hm_publish::Content& content,
                                 const hm_publish::BytesSent& sent) override {
    auto put = inner_->put_file(key, source, content, sent);
    if (at_ == "after two blobs" && key.starts_with("blob/") && ++blobs_ == 2) die();
    return put;
  }
  hm_core::Result<void> put_text(std::string_view key, std::string_view text) override {
    if (at_ == "before the pointer" && key.starts_with("channel/")) die();
    auto put = inner_->put_text(key, text);
    if (at_ == "after the manifest" && key.starts_with("release/")) die();
    if (at_ == "after a chunk index" && key.starts_with("chunks/")) die();
    return put;
  }
  hm_core::Result<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  [[noreturn]] static void die() {
    std::raise(SIGKILL);
    std::abort();
  }
  std::unique_ptr<Store> inner_;
  std::string at_;
  int blobs_ = 0;
};

TEST(KilledPublish, Child) {
  const auto at = hm_platform::environment("HM_KILL_AT");
  if (!at) GTEST_SKIP() << "run by PublishToStore.AKilledPublishLeavesTheChannelWhereItWas";
  // The launcher bundle the publishing program would name: the one built beside it.
  const std::string launcher = (fs::path(HM_PUBLISH).parent_path() / "Hollowmere.app").string();
  auto options = hm_publish::parse_arguments(std::vector<std::string_view>{
      "--build", *hm_platform::environment("HM_KILL_BUILD"), "--game", kGame, "--version",
      *hm_platform::environment("HM_KILL_VERSION"), "--to",
      *hm_platform::environment("HM_KILL_ORIGIN"), "--launcher", launcher});
  ASSERT_TRUE(options) << options.error().to_string();
  auto inner = hm_publish::open_store(*options);
  ASSERT_TRUE(inner) << inner.error().to_string();
  KillingStore store(std::move(*inner), *at);
  auto published = hm_publish::publish(*options, store);
  FAIL() << "not killed " << *at << ": "
         << (published ? "published" : published.error().to_string());
}

TEST_F(PublishToStore, AKilledPublishLeavesTheChannelWhereItWasAndRunningItAgainFinishesIt) {
  const BuildFiles first = build_of(6, 1);
  ASSERT_EQ(publish(first, "2026.10.01.1").status, 0);
  int release = 1;
  for (const char* at :
       {"after two blobs", "after a chunk index", "after the manifest", "before the pointer"}) {
    SCOPED_TRACE(at);
    const std::string version = fmt::format("2026.10.01.{}", ++release);
    BuildFiles next = build_of(6, 10 * release);                  // every data file new
    next["Game/Data/big.pak"] = bytes_of(300'000, 10 * release);  // with a chunk index
    const fs::path build = write_build(next, version);
    std::vector<std::string> environment = store().credentials();
    // The child zips the bootstrap archive into a scratch file in TMPDIR, and is killed before
    // it can remove it: its scratch goes in this test's folder, which goes with the test.
    environment.insert(environment.end(),
                       {std::string("HM_KILL_AT=") + at, "HM_KILL_BUILD=" + build.string(),
                        "HM_KILL_VERSION=" + version, "HM_KILL_ORIGIN=" + bucket_origin(),
                        "TMPDIR=" + dir_.path().string()});
    const auto killed = run_program(*hm_platform::current_exe(),
                                    {"--gtest_filter=KilledPublish.Child"}, environment);
    ASSERT_EQ(killed.status, -1) << killed.out << killed.err;  // ended by the signal
    // Each killed child's bootstrap archive is left here, and only here.
    std::size_t scratch = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      scratch += entry.path().filename().native().starts_with("hollowmere-publish-");
    }
    EXPECT_EQ(scratch, static_cast<std::size_t>(release - 1));

    // The kill came where it was meant to: the manifest is up only once the blobs are.
    const bool early =
        std::string_view(at) == "after two blobs" || std::string_view(at) == "after a chunk index";
    EXPECT_EQ(listing().contains("release/macos-arm64/" + version + ".json"), !early);
    // The channel is where it was, and what it points at is whole.
    EXPECT_EQ(pointed_version(), fmt::format("2026.10.01.{}", release - 1));
    const auto checked = tool({"check", "--origin", public_origin(), "--channel", "stable"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

    // Running the publish again finishes it.
    const auto again = publish(next, version);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(pointed_version(), version);
    const auto whole = tool({"check", "--origin", public_origin(), "--deep"});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  }
  // And a player installs the last of them from the bucket.
  BuildFiles last = build_of(6, 10 * release);
  last["Game/Data/big.pak"] = bytes_of(300'000, 10 * release);
  expect_launcher_installs(dir_ / "install", last, 1);
}

TEST_F(PublishToStore, ARefusedPublishAndADryRunChangeNoObject) {
  const BuildFiles first = build_of(4, 1);
  ASSERT_EQ(publish(first, "2026.10.01.1").status, 0);
  const auto before = listing();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  BuildFiles other = first;
  other["Game/readme.txt"] = "other contents under the same version\n";
  const auto refused = publish(other, "2026.10.01.1");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "hollowmere-publish: " + bucket_origin() +
                             "/release/macos-arm64/2026.10.01.1.json is published already with "
                             "other contents, and a published release never changes\n");

  const auto dry = publish(other, "2026.10.01.2", {"--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("against 2026.10.01.1 on stable: 0 files added, 1 changed, 0 "
                                 "removed; a player on 2026.10.01.1 downloads 38 bytes\n"
                                 "nothing was written\n"));
  EXPECT_EQ(listing(), before);
}

TEST_F(PublishToStore, PromoteCheckAndPruneLookAfterTheBucket) {
  const BuildFiles first = build_of(4, 1);
  ASSERT_EQ(publish(first, "2026.10.01.1", {"--channel", "test"}).status, 0);
  const auto promoted =
      tool({"promote", "--to", bucket_origin(), "--channel", "stable", "--from", "test"});
  ASSERT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "stable now points at the macos-arm64 release 2026.10.01.1\n");
  EXPECT_EQ(pointed_version(), "2026.10.01.1");

  // A second test release, with a blob taken away behind the tool's back.
  BuildFiles second = first;
  second["Game/readme.txt"] = "the second\n";
  ASSERT_EQ(publish(second, "2026.10.01.2", {"--channel", "test"}).status, 0);
  const std::string blob = "blob/" + digest_of(second.at("Game/readme.txt"));
  const std::string object = fmt::format("s3://{}/{}/{}", store().bucket(), prefix_, blob);
  ASSERT_EQ(store().aws({"s3", "rm", object}).status, 0);
  const auto refused = tool(
      {"promote", "--to", bucket_origin(), "--channel", "stable", "--version", "2026.10.01.2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "hollowmere-publish: the stable channel is not moved to 2026.10.01.2, "
            "which is not whole: " +
                bucket_origin() + "/" + blob + " is missing\n");
  EXPECT_EQ(pointed_version(), "2026.10.01.1");

  // check finds the missing blob at the public address, and a truncated one in the bucket.
  const auto missing = tool({"check", "--origin", public_origin()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.out,
              HasSubstr("test macos-arm64: " + public_origin() + "/" + blob + " is missing\n"));
  EXPECT_THAT(missing.out, HasSubstr("stable macos-arm64: 2026.10.01.1 is whole"));
  EXPECT_THAT(missing.out, HasSubstr("the origin is not whole: 1 problems\n"));
  write_file(dir_ / "short", "the");
  ASSERT_EQ(store().aws({"s3", "cp", (dir_ / "short").string(), object}).status, 0);
  const auto truncated = tool({"check", "--origin", bucket_origin(), "--channel", "test"});
  EXPECT_EQ(truncated.status, 1);
  EXPECT_THAT(truncated.out,
              HasSubstr(bucket_origin() + "/" + blob + " holds 3 bytes where the release has 11"));
  write_file(dir_ / "same size", "THE SECOND\n");
  ASSERT_EQ(store().aws({"s3", "cp", (dir_ / "same size").string(), object}).status, 0);
  EXPECT_EQ(tool({"check", "--origin", bucket_origin(), "--channel", "test"}).status, 0);
  const auto deep = tool({"check", "--origin", bucket_origin(), "--channel", "test", "--deep"});
  EXPECT_EQ(deep.status, 1);
  EXPECT_THAT(deep.out, HasSubstr(bucket_origin() + "/" + blob + " has the digest "));

  // A third release on test; stable stays on the first. With nothing kept below the pointers,
  // prune deletes the second release and what only it needs, and nothing either channel needs.
  BuildFiles third = first;
  third["Game/readme.txt"] = "the third\n";
  ASSERT_EQ(publish(third, "2026.10.01.3", {"--channel", "test"}).status, 0);
  // The store stamps objects to the second, rounded up: with no grace period, what was written
  // within the last second or two may still count as new.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto asked = tool({"prune", "--to", bucket_origin(), "--keep", "0", "--grace-hours", "0"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_THAT(asked.out, HasSubstr("would delete 3 objects"));
  const auto pruned =
      tool({"prune", "--to", bucket_origin(), "--keep", "0", "--grace-hours", "0", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  const auto left = listing();
  EXPECT_FALSE(left.contains("release/macos-arm64/2026.10.01.2.json"));
  EXPECT_FALSE(left.contains(blob));
  EXPECT_FALSE(left.contains("download/Hollowmere-2026.10.01.2-macos-arm64.zip"));
  EXPECT_TRUE(left.contains("release/macos-arm64/2026.10.01.1.json"));
  EXPECT_TRUE(left.contains("release/macos-arm64/2026.10.01.3.json"));
  const auto whole = tool({"check", "--origin", public_origin(), "--deep"});
  EXPECT_EQ(whole.status, 0) << whole.out;
  // The default grace period keeps everything just written.
  const auto recent = tool({"prune", "--to", bucket_origin(), "--keep", "0", "--yes"});
  EXPECT_THAT(recent.out, HasSubstr("deleted 0 objects, 0 bytes"));
}

// A blob of 256 KiB or more gets its chunk index in the bucket, which a CDN may keep for ever;
// check reads it at the public address and matches it with the blob; prune takes it with its blob.
TEST_F(PublishToStore, ChunkIndexesGoUpWithTheirBlobsAndAreCheckedAndPrunedWithThem) {
  BuildFiles first = build_of(3, 1);
  first["Game/Data/big.pak"] = bytes_of(700'000, 7);
  ASSERT_EQ(publish(first, "2026.10.01.1").status, 0);
  const std::string index = "chunks/" + digest_of(first.at("Game/Data/big.pak"));
  const auto listed = listing();
  ASSERT_TRUE(listed.contains(index));
  auto head = store().aws({"s3api", "head-object", "--bucket", store().bucket(), "--key",
                           prefix_ + "/" + index, "--query", "[CacheControl,ContentType]",
                           "--output", "text"});
  EXPECT_EQ(head.out, "public, max-age=31536000, immutable\tapplication/octet-stream\n");
  const auto whole = tool({"check", "--origin", public_origin(), "--deep"});
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  // Every blob as large gets one: the game's executable and the launcher among them.
  std::size_t large = 0;
  for (const auto& [key, object] : listed) {
    if (key.starts_with("blob/") && object.size >= 262'144) {
      ++large;
      EXPECT_TRUE(listed.contains("chunks/" + key.substr(5))) << key;
    }
  }
  EXPECT_GE(large, 3u);
  EXPECT_THAT(whole.out, HasSubstr(fmt::format(", every digest right and {} chunk indexes, each "
                                               "matching its blob",
                                               large)));

  // A few bytes change in the middle: the dry run says how little a player fetches of them.
  BuildFiles second = first;
  second["Game/Data/big.pak"][350'000] ^= 1;
  const auto dry = publish(second, "2026.10.01.2", {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.out, HasSubstr("a player on 2026.10.01.1 downloads 700000 bytes\n"
                                 "with chunk indexes, a player on 2026.10.01.1 downloads "));
  ASSERT_EQ(publish(second, "2026.10.01.2").status, 0);
  const std::string second_index = "chunks/" + digest_of(second.at("Game/Data/big.pak"));

  // The first release's index goes with its blob; the second's stays with its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto pruned =
      tool({"prune", "--to", bucket_origin(), "--keep", "0", "--grace-hours", "0", "--yes"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  const auto left = listing();
  EXPECT_FALSE(left.contains(index));
  EXPECT_FALSE(left.contains("blob/" + digest_of(first.at("Game/Data/big.pak"))));
  EXPECT_TRUE(left.contains(second_index));

  // An index damaged in the bucket is found by check --deep, in the tool's words.
  write_file(dir_ / "damaged", "not an index");
  ASSERT_EQ(store()
                .aws({"s3", "cp", (dir_ / "damaged").string(),
                      fmt::format("s3://{}/{}/{}", store().bucket(), prefix_, second_index)})
                .status,
            0);
  const auto damaged = tool({"check", "--origin", bucket_origin(), "--deep"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_THAT(
      damaged.out,
      HasSubstr(bucket_origin() + "/" + second_index + " cannot be used: the chunk index of " +
                digest_of(second.at("Game/Data/big.pak")) + " is not a chunk index\n"));
}

TEST_F(PublishToStore, WrongKeysAMissingBucketAndADeadEndpointAreClearAndWriteNothing) {
  const BuildFiles build = build_of(3, 1);
  ASSERT_EQ(publish(build, "2026.10.01.1").status, 0);
  const auto before = listing();
  const fs::path folder = write_build(build, "2026.10.01.2");
  auto run = [&](std::string origin, std::vector<std::string> environment) {
    return run_program(HM_PUBLISH,
                       {"--build", folder.string(), "--game", std::string(kGame), "--version",
                        "2026.10.01.2", "--to", origin},
                       environment);
  };
  auto with = [&](std::string_view name, std::string value) {
    auto environment = store().credentials();
    for (auto& entry : environment) {
      if (entry.starts_with(std::string(name) + "=")) entry = std::string(name) + "=" + value;
    }
    return environment;
  };
  const std::string manifest = bucket_origin() + "/release/macos-arm64/2026.10.01.2.json";
  const struct {
    const char* name;
    RunResult result;
    std::string error;
  } cases[] = {
      {"a wrong secret", run(bucket_origin(), with("AWS_SECRET_ACCESS_KEY", "not-the-secret")),
       "GET " + manifest + " after 1 attempts: the store answered 403 SignatureDoesNotMatch"},
      {"a missing bucket", run("s3://no-such-bucket/" + prefix_, store().credentials()),
       "GET s3://no-such-bucket/" + prefix_ +
           "/release/macos-arm64/2026.10.01.2.json after 1 attempts: the store answered 404 "
           "NoSuchBucket"},
      {"an endpoint that is down",
       run(bucket_origin(), with("AWS_ENDPOINT_URL", "http://127.0.0.1:9")),
       "GET " + manifest + " after 4 attempts: Couldn't connect to server"},
      {"no key", run(bucket_origin(), with("AWS_ACCESS_KEY_ID", "")),
       "AWS_ACCESS_KEY_ID is not set: the object store's access key is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.status, 1) << c.result.out;
    EXPECT_THAT(c.result.err, HasSubstr("hollowmere-publish: " + c.error)) << c.result.err;
    EXPECT_THAT(c.result.err, ::testing::Not(HasSubstr(store().env.at("AWS_SECRET_ACCESS_KEY"))));
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(pointed_version(), "2026.10.01.1");
}

}  // namespace
