#include "maintain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "documents.hpp"
#include "platform/files.hpp"
#include "publish.hpp"
#include "s3_store.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "wire/launcher_keys.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_platform::files;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_wire::Channel;
using ::testing::HasSubstr;

// Fixed rather than left to the default of the machine's own platform, because the expected paths
// and messages spell out "macos-arm64".
constexpr auto kPlatform = hm_core::Platform::MacosArm64;
// Far enough ahead that nothing published by a test is within prune's grace period.
constexpr std::int64_t kLater = 4'000'000'000;

// Takes the parsed value without looking at the error, so the text must be a well-formed version
// such as "2026.09.18.1".
hm_core::Version version(std::string_view text) { return *hm_core::Version::parse(text); }

// An origin folder with releases published into it by the tool itself.
class Origin : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  TempDir dir;
  const fs::path build = dir / "build";
  const fs::path out = dir / "origin";
  const fs::path app = dir / "bundles" / "Hollowmere.app";
  // Reads and writes the same folder that publish is given as `out`, so tests can mix store calls
  // with direct file access. Nothing is published there until a test does it.
  std::unique_ptr<Store> store = folder_store(out);

  // The lengths matter to the tests that count bytes: the game is 24 bytes, a.pak 14, b.pak 15 and
  // readme.txt 7. Changing a text here means working out those sums again. The origin folder is
  // left alone, so a test can also look at one that was never published to.
  void SetUp() override {
    write_file(build / "Game/hollowmere", "#!/bin/sh\necho the game\n");
    write_file(build / "Game/Data/a.pak", "first contents");
    write_file(build / "Game/Data/b.pak", "second contents");
    write_file(build / "readme.txt", "read me");
    write_file(app / "Contents/MacOS/hollowmere-launcher", "#!/bin/sh\necho the launcher\n");
  }

  Options options(std::string_view v, Channel channel = Channel::Stable) const {
    return Options{.build = build,
                   .game = *hm_wire::RelativePath::parse("Game/hollowmere"),
                   .version = version(v),
                   .out = out,
                   .channel = channel,
                   .platform = kPlatform,
                   .launcher = app,
                   .commit = "c0ffee"};
  }

  // Records a failure without ending the test, since a fatal assertion in a helper would return
  // from the helper alone. Tests that need the outcome call publish themselves.
  void publish_build(std::string_view v, Channel channel = Channel::Stable) {
    auto published = publish(options(v, channel));
    if (!published) ADD_FAILURE() << published.error().to_string();
  }

  // Two cases give nullopt: a pointer that cannot be read, which also fails the test, and a
  // channel with no pointer yet, which is a normal answer.
  std::optional<hm_core::Version> pointed(Channel channel) const {
    auto pointer = read_pointer(*store, channel, kPlatform);
    if (!pointer) ADD_FAILURE() << pointer.error().to_string();
    if (!pointer || !*pointer) return std::nullopt;
    return (*pointer)->version;
  }

  fs::path blob(std::string_view contents) const {
    return out / "blob" / hm_wire::Digest::of_bytes(contents).to_string();
  }
};

TEST_F(Origin, ADryRunSaysWhatAPublishWouldChangeAndWritesNothing) {
  publish_build("2026.09.18.1");
  const auto before = snapshot(out);

  // These three edits give one changed, one added and one removed file. The two writes share one
  // content on purpose, to show that files are counted by path but bytes by content.
  write_file(build / "Game/Data/b.pak", "changed contents");    // 16 bytes
  write_file(build / "Game/Data/new.pak", "changed contents");  // the same content again
  must(files().remove_file(build / "readme.txt"));
  auto dry = options("2026.09.18.2");
  dry.dry_run = true;
  auto published = publish(dry);
  ASSERT_TRUE(published) << published.error().to_string();
  // The dry run still works out the whole difference, so the folder is compared byte for byte
  // before the figures are looked at.
  EXPECT_EQ(snapshot(out), before);
  EXPECT_TRUE(published->dry_run);
  EXPECT_EQ(published->difference.from, version("2026.09.18.1"));
  EXPECT_EQ(published->difference.added, 1u);
  EXPECT_EQ(published->difference.changed, 1u);
  EXPECT_EQ(published->difference.removed, 1u);
  // The changed content once; the launcher is the same, so no bootstrap.
  EXPECT_EQ(published->difference.player_bytes, 16u);
  // The new content; the bundle is the same, so its zip is the same blob, under a new download.
  EXPECT_EQ(published->blobs_written, 1u);
  // The size of the archive is taken from the result, since the test does not fix it. The sums
  // below are written in terms of it.
  const std::uint64_t zip = published->release.bootstrap.size;
  // The 16 bytes are the one new blob. The zip's blob is there already, but the download carries
  // the version in its name, so a copy of the zip is counted for the new version.
  EXPECT_EQ(published->bytes_written, 16 + zip);
  // The 70 bytes are the release's files by path: 24 for the game, 14 for a.pak and 16 each for
  // b.pak and new.pak. The shared content counts twice here, but once in what is written and
  // downloaded.
  EXPECT_EQ(summary(*published),
            fmt::format("dry run: would have published the macos-arm64 release 2026.09.18.2: 4 "
                        "files, 70 bytes, 1 new blobs ({} bytes to write); stable would point at "
                        "it\n"
                        "against 2026.09.18.1 on stable: 1 files added, 1 changed, 1 removed; a "
                        "player on 2026.09.18.1 downloads 16 bytes\n"
                        "nothing was written\n",
                        16 + zip));

  // The same publish for real writes what the dry run said, and a new channel costs a new
  // player everything.
  auto real = publish(options("2026.09.18.2", Channel::Test));
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ(real->blobs_written, 1u);
  EXPECT_EQ(real->bytes_written, 16 + zip);
  // The test channel has nothing to compare with, so each distinct content counts once: 14 for
  // a.pak, 16 shared by b.pak and new.pak, and 24 for the game, 54 in all, plus the zip. The
  // removed readme is not in the sum.
  EXPECT_THAT(summary(*real), HasSubstr("\ntest had no release: a new player downloads " +
                                        std::to_string(14 + 16 + 24 + zip) + " bytes\n"));
}

// A channel whose pointer or manifest cannot be read is mended by the next publish, with a
// warning; it never stops it.
TEST_F(Origin, APublishMendsAPointerOrManifestThatCannotBeRead) {
  publish_build("2026.09.18.1");
  const fs::path pointer = out / "channel/stable/macos-arm64.json";
  // The second case damages the manifest of the release the first one published.
  const fs::path manifest = out / "release/macos-arm64/2026.09.18.2.json";
  // The order of the cases matters: the manifest damaged in the second one exists only because the
  // first one published 2026.09.18.2, which stable points at by then.
  const struct {
    const char* name;
    fs::path damaged;
    std::string warning;
  } cases[] = {
      {"a pointer", pointer, pointer.native() + " cannot be read, and is written over: "},
      {"a manifest", manifest, manifest.native() + " cannot be read: "},
  };
  // Raised before use, so the cases publish 2026.09.18.2 and then 2026.09.18.3, after the .1
  // already there.
  int release = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing brace is left out, so the text is not even valid JSON.
    write_file(c.damaged, "{\"not\": \"a release\"");
    // Made anew in each round, after the damage is done, so that it holds the records of this one
    // publish and the count of one below is exact.
    hm_testing::LogCapture log;
    const std::string v = fmt::format("2026.09.18.{}", ++release);
    auto published = publish(options(v));
    ASSERT_TRUE(published) << published.error().to_string();
    // With the old release unreadable there is nothing to compare against, so the publish counts
    // as a first one.
    EXPECT_EQ(published->difference.from, std::nullopt);
    ASSERT_EQ(log.records().size(), 1u);
    // Only the start is compared, because the reason for the failed read follows it.
    EXPECT_THAT(log.records()[0].message, ::testing::StartsWith(c.warning));
    EXPECT_EQ(pointed(Channel::Stable), version(v));
  }
}

TEST_F(Origin, PromotePointsAChannelAtAWholeReleaseOnly) {
  // Published to the test channel alone, so stable has no pointer until the promote below makes
  // its first.
  publish_build("2026.09.18.1", Channel::Test);
  PromoteOptions promote_options{
      .platform = kPlatform, .channel = Channel::Stable, .version = version("2026.09.18.1")};
  auto promoted = promote(promote_options, *store);
  ASSERT_TRUE(promoted) << promoted.error().to_string();
  EXPECT_EQ(pointed(Channel::Stable), version("2026.09.18.1"));
  auto test_pointer = read_pointer(*store, Channel::Test, kPlatform);
  // The new pointer describes the release as the test channel's pointer does, down to the time of
  // publishing, which is not replaced by the time of the promote.
  EXPECT_EQ(promoted->published, (*test_pointer)->published);
  EXPECT_EQ(promoted->bootstrap, (*test_pointer)->bootstrap);
  EXPECT_EQ(promoted->total_bytes, (*test_pointer)->total_bytes);

  publish_build("2026.09.18.2", Channel::Test);
  // Kept as bytes, to show later that the refused promote did not even rewrite the same pointer.
  const auto pointer_before = read_file(out / "channel/stable/macos-arm64.json");
  // Both releases came from the same build and share this blob. Release 2026.09.18.1 is no longer
  // whole either, but the refusal below concerns the one being promoted.
  must(files().remove_file(blob("second contents")));
  // Names a channel in place of a version: the test channel points at 2026.09.18.2 by now, and the
  // error names that version.
  const PromoteOptions from_test{
      .platform = kPlatform, .channel = Channel::Stable, .from = Channel::Test};
  auto refused = promote(from_test, *store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the stable channel is not moved to 2026.09.18.2, which is not whole: " +
                blob("second contents").native() + " is missing");
  EXPECT_EQ(read_file(out / "channel/stable/macos-arm64.json"), pointer_before);

  // A well-formed version that was never published. It fails on the missing manifest, with another
  // message than a release that lacks one of its objects.
  promote_options.version = version("2026.10.01.1");
  auto unpublished = promote(promote_options, *store);
  ASSERT_FALSE(unpublished);
  EXPECT_EQ(unpublished.error().to_string(),
            "the macos-arm64 release 2026.10.01.1 is not published: " + out.native() +
                "/release/macos-arm64/2026.10.01.1.json is missing");
}

TEST_F(Origin, CheckFindsWhatIsMissingOrWrong) {
  const CheckOptions shallow{.platform = kPlatform};
  // Nothing there at all: more likely a wrong address than an origin never published to.
  auto empty = check(shallow, *store);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->problems, 1u);
  EXPECT_EQ(empty->lines.size(), 2u);

  publish_build("2026.09.18.1");
  auto whole = check(shallow, *store);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(whole->problems, 0u);
  EXPECT_EQ(whole->objects, 7u);  // four contents, the launcher, the zip and its download
  ASSERT_EQ(whole->lines.size(), 2u);
  EXPECT_THAT(whole->lines[0], HasSubstr("stable macos-arm64: 2026.09.18.1 is whole: 7 objects"));
  EXPECT_EQ(whole->lines[1], "test macos-arm64: no release (" + out.native() +
                                 "/channel/test/macos-arm64.json is missing)");

  const fs::path a = blob("first contents");
  const struct {
    const char* name;
    std::function<void()> damage;
    bool deep;
    std::string line;
  } cases[] = {
      {"a deleted blob", [&] { must(files().remove_file(a)); }, false, a.native() + " is missing"},
      {"a truncated blob", [&] { write_file(a, "first"); }, false,
       a.native() + " holds 5 bytes where the release has 14"},
      {"a longer blob, read", [&] { write_file(a, "first contents, and then more"); }, true,
       a.native() + " holds more than the 14 bytes the release has"},
      {"a blob of the right size and the wrong bytes", [&] { write_file(a, "FIRST contents"); },
       true,
       a.native() + " has the digest " + hm_wire::Digest::of_bytes("FIRST contents").to_string() +
           " where the release has " + hm_wire::Digest::of_bytes("first contents").to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    CheckOptions options{.platform = kPlatform, .channel = Channel::Stable, .deep = c.deep};
    auto report = check(options, *store);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->problems, 1u);
    EXPECT_EQ(report->lines, std::vector<std::string>{"stable macos-arm64: " + c.line});
    if (!c.deep) {
      // Without reading the bytes the wrong ones go unseen; reading them finds them.
      write_file(a, "first contents");
      options.deep = true;
      auto deep = check(options, *store);
      ASSERT_TRUE(deep);
      EXPECT_EQ(deep->problems, 0u);
    }
  }

  must(files().remove_file(out / "release/macos-arm64/2026.09.18.1.json"));
  auto no_manifest = check(shallow, *store);
  ASSERT_TRUE(no_manifest);
  EXPECT_EQ(no_manifest->lines[0], "stable macos-arm64: points at 2026.09.18.1, but " +
                                       out.native() +
                                       "/release/macos-arm64/2026.09.18.1.json is missing");
  EXPECT_EQ(no_manifest->problems, 1u);
}

// Read at its web address, an origin's blob that never ends is read to one byte past its size, and
// a redirect from https to http is refused in the launcher's words.
TEST_F(Origin, CheckAtAWebAddressEndsOnAnEndlessBlobAndRefusesARedirectToHttp) {
  publish_build("2026.09.18.1");
  hm_testing::TestOrigin plain;
  plain.serve_folder(out);
  const std::string a = "blob/" + hm_wire::Digest::of_bytes("first contents").to_string();
  plain.script(a, {hm_testing::Answer::endless()});
  const CheckOptions deep{.platform = kPlatform, .channel = Channel::Stable, .deep = true};
  auto report = check(deep, *web_store(plain.url()));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->lines, std::vector<std::string>{"stable macos-arm64: " + plain.url() + "/" + a +
                                                    " holds more than the 14 bytes the release "
                                                    "has"});

  hm_testing::TestOrigin secure(hm_testing::TestOrigin::Scheme::https);
  const std::string pointer = "channel/stable/macos-arm64.json";
  secure.script(pointer, {hm_testing::Answer::redirect(plain.url() + "/" + pointer)});
  const int asked = plain.requests(pointer);
  const char* before = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved =
      before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("SSL_CERT_FILE", secure.certificate().c_str(), 1);
  auto refused = check(deep, *web_store(secure.url()));
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().to_string(),
      fmt::format("GET {}/{} after 1 attempts: the server redirected the request to {}/{}, and "
                  "from an https "
                  "origin only https addresses are followed",
                  secure.url(), pointer, plain.url(), pointer));
  EXPECT_EQ(plain.requests(pointer), asked);  // never followed
}

TEST_F(Origin, PruneDeletesOnlyWhatNoKeptReleaseNeeds) {
  // Four releases, each with a content of its own; stable ends on the last, test on the second.
  for (int n = 1; n <= 4; ++n) {
    write_file(build / "Game/Data/own.pak", "contents of release " + std::to_string(n));
    publish_build("2026.09.18." + std::to_string(n));
    if (n == 2) publish_build("2026.09.18.2", Channel::Test);
  }
  const auto before = snapshot(out);
  PruneOptions options{.keep = 0};
  // Nothing is older than the grace period yet.
  auto recent =
      prune(options, *store, hm_wire::Timestamp::now().seconds().time_since_epoch().count());
  ASSERT_TRUE(recent) << recent.error().to_string();
  EXPECT_TRUE(recent->deleted.empty());

  auto asked = prune(options, *store, kLater);
  ASSERT_TRUE(asked) << asked.error().to_string();
  EXPECT_EQ(snapshot(out), before);  // without --yes, nothing goes
  std::vector<std::string> keys;
  for (const auto& object : asked->deleted) keys.push_back(object.key);
  std::ranges::sort(keys);
  auto key_of = [](const fs::path& path) { return "blob/" + path.filename().native(); };
  const std::vector<std::string> release1_and_3 = [&] {
    std::vector<std::string> expected = {
        key_of(blob("contents of release 1")), key_of(blob("contents of release 3")),
        "release/macos-arm64/2026.09.18.1.json", "release/macos-arm64/2026.09.18.3.json"};
    // And their bootstrap downloads; the archive's blob is the same bytes in every release.
    for (const char* v : {"2026.09.18.1", "2026.09.18.3"}) {
      expected.push_back(fmt::format("download/Hollowmere-{}-macos-arm64.zip", v));
    }
    std::ranges::sort(expected);
    return expected;
  }();
  EXPECT_EQ(keys, release1_and_3);
  EXPECT_EQ(asked->kept,
            (std::vector<std::string>{"macos-arm64 2026.09.18.2", "macos-arm64 2026.09.18.4"}));

  options.yes = true;
  auto pruned = prune(options, *store, kLater);
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(pruned->deleted.size(), keys.size());
  for (const auto& key : keys) EXPECT_FALSE(files().status(out / key)) << key;
  auto report = check(CheckOptions{.platform = kPlatform, .deep = true}, *store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems, 0u) << ::testing::PrintToString(report->lines);

  // Keeping one below each pointer brings nothing back, and deletes nothing more.
  options.keep = 1;
  auto again = prune(options, *store, kLater);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->deleted.empty());
}

// ---------------------------------------------------------------------------------------------
// Chunk indexes

// `size` bytes that cut into chunks of their own (nothing repeats), the same for the same seed.
std::string random_contents(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// A store that passes every call to a folder's, keeping the keys written in their order.
class RecordingStore final : public Store {
 public:
  explicit RecordingStore(const fs::path& root) : inner_(folder_store(root)) {}
  std::vector<std::string> written() const {
    const std::scoped_lock held(lock_);
    return written_;
  }

  std::string name(std::string_view key) const override { return inner_->name(key); }
  std::size_t parallel() const override { return inner_->parallel(); }
  hm_core::Result<std::optional<StoredObject>> stat(std::string_view key) const override {
    return inner_->stat(key);
  }
  hm_core::Result<std::optional<std::string>> read(std::string_view key) const override {
    return inner_->read(key);
  }
  hm_core::Result<std::optional<Content>> hash(std::string_view key, std::uint64_t at_most,
                                               hm_wire::Chunking* chunking) const override {
    return inner_->hash(key, at_most, chunking);
  }
  hm_core::Result<bool> holds(std::string_view key, const Content& content) const override {
    return inner_->holds(key, content);
  }
  hm_core::Result<std::vector<StoredObject>> list(std::string_view prefix) const override {
    return inner_->list(prefix);
  }
  hm_core::Result<void> put_file(std::string_view key, const fs::path& source,
                                 const Content& content, const BytesSent& sent) override {
    record(key);
    return inner_->put_file(key, source, content, sent);
  }
  hm_core::Result<void> put_text(std::string_view key, std::string_view text) override {
    record(key);
    return inner_->put_text(key, text);
  }
  hm_core::Result<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  void record(std::string_view key) {
    const std::scoped_lock held(lock_);
    written_.emplace_back(key);
  }
  std::unique_ptr<Store> inner_;
  mutable std::mutex lock_;
  std::vector<std::string> written_;
};

class ChunkedOrigin : public Origin {
 protected:
  const std::string big = random_contents(700 << 10, 1);    // cut into chunks
  const std::string other = random_contents(300 << 10, 2);  // just above the threshold

  void SetUp() override {
    Origin::SetUp();
    write_file(build / "Game/Data/big.pak", big);
    write_file(build / "Game/Data/other.pak", other);
  }
  fs::path index_of(std::string_view contents) const {
    return out / hm_wire::chunk_index_key(hm_wire::Digest::of_bytes(contents));
  }
  std::vector<std::string> indexes_written(const RecordingStore& recorded) const {
    std::vector<std::string> keys;
    for (const auto& key : recorded.written()) {
      if (key.starts_with("chunks/")) keys.push_back(key);
    }
    std::ranges::sort(keys);
    return keys;
  }
};

TEST_F(ChunkedOrigin, EveryLargeBlobGetsItsIndexBeforeTheManifestAndOnlyOnce) {
  RecordingStore recorded(out);
  auto published = publish(options("2026.09.18.1"), recorded);
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(published->release.chunk_indexes, kIndexing);
  EXPECT_EQ(published->indexes_written, 2u);
  EXPECT_THAT(summary(*published), HasSubstr(" new blobs and 2 chunk indexes ("));

  // Each index is the blob cut as the launcher cuts it, and the small blobs have none.
  for (const std::string* contents : {&big, &other}) {
    const auto digest = hm_wire::Digest::of_bytes(*contents);
    const auto index = hm_wire::ChunkIndex::parse(read_file(index_of(*contents)), digest,
                                                  contents->size(), kIndexing.chunker);
    ASSERT_TRUE(index) << index.error().to_string();
    const fs::path file = build / (contents == &big ? "Game/Data/big.pak" : "Game/Data/other.pak");
    EXPECT_EQ(index->chunks, must(hm_wire::index_file(file, kIndexing.chunker)).chunks);
  }
  const std::vector<std::string> both = {
      hm_wire::chunk_index_key(hm_wire::Digest::of_bytes(big)),
      hm_wire::chunk_index_key(hm_wire::Digest::of_bytes(other))};
  std::vector<std::string> sorted_both = both;
  std::ranges::sort(sorted_both);
  EXPECT_EQ(indexes_written(recorded), sorted_both);
  EXPECT_EQ(must(store->list("chunks/")).size(), 2u);

  // Written with the blobs, before the manifest, and the pointer last.
  const auto written = recorded.written();
  const auto at = [&](std::string_view key) {
    return std::ranges::find(written, key) - written.begin();
  };
  const auto manifest = at("release/macos-arm64/2026.09.18.1.json");
  ASSERT_LT(manifest, static_cast<std::ptrdiff_t>(written.size()));
  for (const auto& key : both) EXPECT_LT(at(key), manifest) << key;
  EXPECT_EQ(written.back(), "channel/stable/macos-arm64.json");

  // An index there is never written again; a wrong one is mended like a wrong blob.
  RecordingStore again(out);
  auto second = publish(options("2026.09.18.1"), again);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(second->indexes_written, 0u);
  EXPECT_TRUE(indexes_written(again).empty());
  const std::string good = read_file(index_of(big));
  write_file(index_of(big), "HMCHUNK1 and nothing more");
  RecordingStore mending(out);
  auto mended = publish(options("2026.09.18.1"), mending);
  ASSERT_TRUE(mended) << mended.error().to_string();
  EXPECT_EQ(indexes_written(mending), std::vector<std::string>{both[0]});
  EXPECT_EQ(read_file(index_of(big)), good);
}

// Blobs published before indexes were written get theirs from the next publish that keeps them.
TEST_F(ChunkedOrigin, BlobsPublishedWithoutAnIndexGetOneFromTheNextPublish) {
  publish_build("2026.09.18.1");
  must(files().remove_tree(out / "chunks"));
  write_file(build / "readme.txt", "read me again");
  RecordingStore recorded(out);
  auto next = publish(options("2026.09.18.2"), recorded);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(next->blobs_written, 1u);  // the readme; big and other were there
  EXPECT_EQ(next->indexes_written, 2u);
  EXPECT_TRUE(files().status(index_of(big)));
  EXPECT_TRUE(files().status(index_of(other)));
}

TEST_F(ChunkedOrigin, ADryRunSaysWhatAPlayerDownloadsByTheChunkRoad) {
  publish_build("2026.09.18.1");
  // A few bytes changed in the middle of big, other moved to another folder.
  std::string changed = big;
  for (std::size_t i = 0; i < 1000; ++i) changed[(350 << 10) + i] ^= 0x5a;
  write_file(build / "Game/Data/big.pak", changed);
  must(files().remove_file(build / "Game/Data/other.pak"));
  write_file(build / "Game/Moved/other.pak", other);
  auto dry = options("2026.09.18.2");
  dry.dry_run = true;
  const auto before = snapshot(out);
  auto published = publish(dry);
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(snapshot(out), before);
  const auto& difference = published->difference;
  EXPECT_EQ(difference.player_bytes, changed.size() + other.size());  // as today: both whole
  ASSERT_TRUE(difference.chunk_road);
  const auto& road = *difference.chunk_road;
  // The chunks around the change, little more than two; nothing of the moved file.
  EXPECT_GE(road.chunk_bytes, 1000u);
  EXPECT_LE(road.chunk_bytes, 1000 + 2 * kIndexing.chunker.max);
  EXPECT_LT(road.chunk_bytes, changed.size() / 2);
  EXPECT_EQ(road.whole_bytes, 0u);
  const auto changed_index =
      must(hm_wire::index_file(build / "Game/Data/big.pak", kIndexing.chunker));
  const auto other_index =
      must(hm_wire::index_file(build / "Game/Moved/other.pak", kIndexing.chunker));
  EXPECT_EQ(road.index_bytes, hm_wire::encoded_size(changed_index.chunks.size()) +
                                  hm_wire::encoded_size(other_index.chunks.size()));
  EXPECT_THAT(summary(*published),
              HasSubstr(fmt::format("\nwith chunk indexes, a player on 2026.09.18.1 downloads {} "
                                    "bytes: {} in chunks 2026.09.18.1 does not have, 0 in files "
                                    "fetched whole and {} of chunk indexes\nnothing was written\n",
                                    road.total(), road.chunk_bytes, road.index_bytes)));

  // The old big is no longer in the build: without its index at the origin, nothing of it is
  // known, and the changed big costs all of its chunks.
  must(files().remove_file(index_of(big)));
  auto unknown = publish(dry);
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(unknown->difference.chunk_road->chunk_bytes, changed.size());
}

TEST_F(ChunkedOrigin, CheckFindsEveryIndexMissingOrNotMatchingItsBlob) {
  publish_build("2026.09.18.1");
  const CheckOptions shallow{.platform = kPlatform, .channel = Channel::Stable};
  const CheckOptions deep{.platform = kPlatform, .channel = Channel::Stable, .deep = true};
  for (const auto& options : {shallow, deep}) {
    auto whole = check(options, *store);
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(whole->problems, 0u) << ::testing::PrintToString(whole->lines);
    EXPECT_EQ(whole->objects, 11u);  // six contents, the launcher, the zip, its download, 2 indexes
    EXPECT_THAT(whole->lines[0],
                HasSubstr(options.deep ? ", every digest right and 2 chunk indexes, each matching "
                                         "its blob"
                                       : " bytes and 2 chunk indexes"));
  }

  const fs::path index = index_of(big);
  const std::string good = read_file(index);
  const auto digest = hm_wire::Digest::of_bytes(big).to_string();
  // The same shape with one chunk's hash wrong: it parses, and only the blob's bytes show it.
  std::string other_hash = good;
  other_hash[64 + 20 * 2 + 4] ^= 1;
  const struct {
    const char* name;
    std::function<void()> damage;
    bool deep;
    std::string line;
  } cases[] = {
      {"no index", [&] { must(files().remove_file(index)); }, false,
       index.native() +
           " is missing, and the release says every blob of 262144 bytes or more has a chunk "
           "index"},
      {"no index, read", [&] { must(files().remove_file(index)); }, true,
       index.native() +
           " is missing, and the release says every blob of 262144 bytes or more has a chunk "
           "index"},
      {"not an index", [&] { write_file(index, "not an index"); }, true,
       index.native() + " cannot be used: the chunk index of " + digest + " is not a chunk index"},
      {"cut short", [&] { write_file(index, good.substr(0, good.size() - 20)); }, true,
       fmt::format("{} cannot be used: the chunk index of {} is {} bytes long, where {} chunks "
                   "take {}",
                   index.native(), digest, good.size() - 20, (good.size() - 64) / 20, good.size())},
      {"a chunk that is not the blob's", [&] { write_file(index, other_hash); }, true,
       index.native() +
           fmt::format(" does not match its blob from byte {} on: its chunk 2 is not the blob's, "
                       "so every launcher that reads it fetches the blob whole",
                       must(hm_wire::ChunkIndex::parse(good, hm_wire::Digest::of_bytes(big),
                                                       big.size(), kIndexing.chunker))
                               .chunks[0]
                               .length +
                           must(hm_wire::ChunkIndex::parse(good, hm_wire::Digest::of_bytes(big),
                                                           big.size(), kIndexing.chunker))
                               .chunks[1]
                               .length)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto report = check(c.deep ? deep : shallow, *store);
    ASSERT_TRUE(report) << report.error().to_string();
    EXPECT_EQ(report->problems, 1u);
    EXPECT_EQ(report->lines, std::vector<std::string>{"stable macos-arm64: " + c.line});
    write_file(index, good);
  }
}

// Over a web address the blob is cut as it streams in, and a first answer broken part way is
// asked again without its bytes being cut twice.
TEST_F(ChunkedOrigin, CheckAtAWebAddressCutsTheBlobAsItStreams) {
  publish_build("2026.09.18.1");
  hm_testing::TestOrigin origin;
  origin.serve_folder(out);
  const std::string key = "blob/" + hm_wire::Digest::of_bytes(big).to_string();
  origin.script(key, {hm_testing::Answer::cut_after(300 << 10)});
  const CheckOptions deep{.platform = kPlatform, .channel = Channel::Stable, .deep = true};
  auto report = check(deep, *web_store(origin.url()));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->problems, 0u) << ::testing::PrintToString(report->lines);
  EXPECT_THAT(report->lines[0], HasSubstr("2 chunk indexes, each matching its blob"));
  EXPECT_EQ(origin.requests(key), 2);

  std::string wrong = read_file(index_of(big));
  wrong[64 + 4] ^= 1;  // the first chunk's hash
  write_file(index_of(big), wrong);
  auto found = check(deep, *web_store(origin.url()));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->problems, 1u);
  EXPECT_THAT(found->lines[0], HasSubstr("does not match its blob from byte 0 on: its chunk 0"));
}

TEST_F(ChunkedOrigin, PruneTakesAnIndexWithItsBlobAndOneWhoseBlobIsGone) {
  publish_build("2026.09.18.1");
  write_file(build / "Game/Data/big.pak", random_contents(700 << 10, 3));
  publish_build("2026.09.18.2");
  // An index whose blob is not there, and a name under chunks/ that is no index.
  const std::string orphan = hm_wire::chunk_index_key(hm_wire::Digest::of_bytes("gone"));
  write_file(out / orphan, "HMCHUNK1");
  write_file(out / "chunks/notes.txt", "the maker's own");

  PruneOptions options{.keep = 0, .yes = true};
  auto pruned = prune(options, *store, kLater);
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  std::vector<std::string> keys;
  for (const auto& object : pruned->deleted) {
    if (object.key.starts_with("chunks/")) keys.push_back(object.key);
  }
  std::vector<std::string> expected = {hm_wire::chunk_index_key(hm_wire::Digest::of_bytes(big)),
                                       orphan};
  std::ranges::sort(expected);
  EXPECT_EQ(keys, expected);
  EXPECT_FALSE(files().status(index_of(big)));
  EXPECT_FALSE(files().status(out / orphan));
  EXPECT_TRUE(files().status(index_of(other)));  // kept with its blob
  EXPECT_EQ(read_file(out / "chunks/notes.txt"), "the maker's own");
  auto report = check(CheckOptions{.platform = kPlatform, .deep = true}, *store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems, 0u) << ::testing::PrintToString(report->lines);
}

// ---------------------------------------------------------------------------------------------
// Signed releases

// An origin whose maker signs with `key`; `other` is another maker's key.
class SignedOrigin : public Origin {
 protected:
  const fs::path key = dir / "release.key";
  const fs::path other = dir / "other.key";
  hm_wire::PublicKey public_key = must(keygen(key));
  hm_wire::PublicKey other_public_key = must(keygen(other));
  const hm_wire::Trust trust{std::vector{public_key}};

  // The release's launcher trusts both makers' keys, as a launcher built for them does.
  void SetUp() override {
    Origin::SetUp();
    write_file(app / "Contents/MacOS/hollowmere-launcher",
               "#!/bin/sh\necho the launcher\n" +
                   hm_wire::launcher_keys_record(hm_wire::Trust({public_key, other_public_key})));
  }

  // Serves both as the store's key and as the path below the origin folder, as the manifest's key
  // below does.
  const std::string pointer_key = "channel/stable/macos-arm64.json";
  std::string manifest_key(std::string_view v) const {
    return fmt::format("release/macos-arm64/{}.json", v);
  }

  Options signed_options(std::string_view v, const fs::path& signing,
                         Channel channel = Channel::Stable) const {
    Options o = options(v, channel);
    o.signing_keys = {signing};
    return o;
  }

  // Where the signature of the document at `key`, as it stands, is.
  fs::path signature_of(const std::string& key) const {
    return out / signature_key(key, read_file(out / key));
  }

  // What the signature of the document at `key` states, when `with` takes it.
  hm_core::Result<hm_wire::Vouched> verified(const std::string& key,
                                             const hm_wire::Trust& with) const {
    const fs::path sig = signature_of(key);
    const auto signature =
        files().status(sig) ? std::optional(read_file(sig)) : std::optional<std::string>();
    auto checked = with.check(key, store->name(key), read_file(out / key), signature);
    if (!checked) return std::unexpected(std::move(checked.error().error));
    return std::move(*checked);
  }
  std::uint64_t serial_of(const std::string& key) const {
    auto vouched = verified(key, trust);
    EXPECT_TRUE(vouched) << vouched.error().to_string();
    return vouched && vouched->statement.serial ? *vouched->statement.serial : 0;
  }
  hm_wire::SignatureFile signature_file(const std::string& key) const {
    return must(hm_wire::SignatureFile::parse(read_file(signature_of(key))));
  }
  std::string not_there(const std::string& key) const {
    return store->name(key) +
           " is not signed: " + store->name(signature_key(key, read_file(out / key))) +
           " is not there";
  }
};

TEST_F(SignedOrigin, APublishSignsBothDocumentsInOrderAndLeavesTheirBytesAsTheyWere) {
  publish_build("2026.09.18.1");
  const std::string manifest = read_file(out / manifest_key("2026.09.18.1"));
  const std::string pointer = read_file(out / pointer_key);
  EXPECT_FALSE(files().status(signature_of(pointer_key)));

  // Publishing the same release again with the key signs the one published before signing.
  const auto before_signing = hm_wire::Timestamp::now().seconds();
  auto published = publish(signed_options("2026.09.18.1", key));
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(read_file(out / manifest_key("2026.09.18.1")), manifest);
  EXPECT_EQ(read_file(out / pointer_key), pointer);
  const auto manifest_vouched = must(verified(manifest_key("2026.09.18.1"), trust));
  EXPECT_EQ(manifest_vouched.key_id, public_key.id());
  EXPECT_EQ(manifest_vouched.statement.serial, std::nullopt);
  EXPECT_EQ(manifest_vouched.statement.expires, std::nullopt);
  const auto pointer_vouched = must(verified(pointer_key, trust));
  EXPECT_EQ(pointer_vouched.statement.serial, 1u);
  // 30 days unless given.
  const auto life = pointer_vouched.statement.expires->seconds() - before_signing;
  EXPECT_GE(life, std::chrono::days(30));
  EXPECT_LE(life, std::chrono::days(30) + std::chrono::minutes(5));
  // Nothing of the first form is written.
  EXPECT_FALSE(files().status(out / (pointer_key + ".sig")));
  EXPECT_FALSE(files().status(out / (manifest_key("2026.09.18.1") + ".sig")));

  // Each signed pointer after it takes the next serial, and the expiry asked for.
  write_file(build / "Game/Data/b.pak", "changed contents");
  auto next = signed_options("2026.09.18.2", key);
  next.expires = std::chrono::hours(12);
  ASSERT_TRUE(publish(next));
  const auto second = must(verified(pointer_key, trust));
  EXPECT_EQ(second.statement.serial, 2u);
  EXPECT_LE(second.statement.expires->seconds() - hm_wire::Timestamp::now().seconds(),
            std::chrono::hours(12));
  // The earlier pointer's signature stays beside the bytes it signed, never written over.
  EXPECT_TRUE(files().status(out / signature_key(pointer_key, pointer)));

  // A signed channel stays signed: without the key a publish is refused before anything is
  // written, a dry run too.
  write_file(build / "Game/Data/b.pak", "changed again");
  const auto before = snapshot(out);
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "publish");
    auto unsigned_options = options("2026.09.18.3");
    unsigned_options.dry_run = dry;
    auto refused = publish(unsigned_options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              (out / pointer_key).native() +
                  " is signed, and publishing without --signing-key would leave every launcher "
                  "that trusts keys refusing the channel: give --signing-key");
    EXPECT_EQ(snapshot(out), before);
  }

  // Another maker's key takes the channel over: launchers that trust only the first key will
  // refuse it, which is the point of trusting keys. Its serial follows on all the same.
  ASSERT_TRUE(publish(signed_options("2026.09.18.3", other)));
  EXPECT_EQ(must(verified(pointer_key, hm_wire::Trust({other_public_key}))).statement.serial, 3u);
  const auto refused = verified(pointer_key, trust);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            store->name(pointer_key) + " is signed by key " + other_public_key.id() +
                ", which is not among the trusted keys (" + public_key.id() + ")");
}

// While keys rotate a document carries both makers' signatures: given both keys, or signed again
// by one while the other's signature of the same bytes stays.
TEST_F(SignedOrigin, SeveralKeysEachAddTheirSignature) {
  auto both = options("2026.09.18.1");
  both.signing_keys = {key, other};
  ASSERT_TRUE(publish(both));
  for (const std::string& document : {manifest_key("2026.09.18.1"), pointer_key}) {
    SCOPED_TRACE(document);
    const auto file = signature_file(document);
    ASSERT_EQ(file.signatures.size(), 2u);
    EXPECT_EQ(file.signatures[0].key_id, public_key.id());
    EXPECT_EQ(file.signatures[1].key_id, other_public_key.id());
    EXPECT_TRUE(verified(document, trust));
    EXPECT_TRUE(verified(document, hm_wire::Trust({other_public_key})));
  }

  // The manifest published again by one key keeps the other's signature of its bytes; the
  // pointer is a new statement, and only the key that signed it is in it.
  ASSERT_TRUE(publish(signed_options("2026.09.18.1", other)));
  EXPECT_EQ(signature_file(manifest_key("2026.09.18.1")).signatures.size(), 2u);
  EXPECT_TRUE(verified(manifest_key("2026.09.18.1"), trust));
  const auto pointer = signature_file(pointer_key);
  ASSERT_EQ(pointer.signatures.size(), 1u);
  EXPECT_EQ(pointer.signatures[0].key_id, other_public_key.id());
  EXPECT_EQ(pointer.statement.serial, 2u);
}

// The statement is what is signed, exactly as the signature file holds it: openssl, knowing
// nothing of this tool, verifies each key's signature of those bytes.
TEST_F(SignedOrigin, OpensslVerifiesTheSignatureOverTheStatementsBytes) {
  auto both = options("2026.09.18.1");
  both.signing_keys = {key, other};
  ASSERT_TRUE(publish(both));
  for (const std::string& document : {pointer_key, manifest_key("2026.09.18.1")}) {
    SCOPED_TRACE(document);
    const std::string text = read_file(signature_of(document));
    const std::string statement = text.substr(0, text.find("ed25519: "));
    write_file(dir / "statement.bin", statement);
    for (const auto& [private_key, id] :
         {std::pair{key, public_key.id()}, std::pair{other, other_public_key.id()}}) {
      const auto line = text.find("ed25519: " + id + " ");
      ASSERT_NE(line, std::string::npos);
      std::array<std::uint8_t, 64> bytes{};
      const std::string hex = text.substr(line + 9 + 17, 128);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
      }
      write_file(dir / "signature.bin",
                 std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      const auto pem = hm_testing::run_program(
          "/usr/bin/openssl",
          {"pkey", "-in", private_key.native(), "-pubout", "-out", (dir / "public.pem").native()});
      ASSERT_EQ(pem.status, 0) << pem.err;
      const auto verify = hm_testing::run_program(
          "/usr/bin/openssl",
          {"pkeyutl", "-verify", "-pubin", "-inkey", (dir / "public.pem").native(), "-rawin", "-in",
           (dir / "statement.bin").native(), "-sigfile", (dir / "signature.bin").native()});
      EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
      EXPECT_THAT(verify.out, HasSubstr("Signature Verified Successfully"));
      // And a statement changed by one byte does not verify.
      std::string changed = statement;
      changed[changed.find("sha256: ") + 8] ^= 1;
      write_file(dir / "statement.bin", changed);
      const auto wrong = hm_testing::run_program(
          "/usr/bin/openssl",
          {"pkeyutl", "-verify", "-pubin", "-inkey", (dir / "public.pem").native(), "-rawin", "-in",
           (dir / "statement.bin").native(), "-sigfile", (dir / "signature.bin").native()});
      EXPECT_NE(wrong.status, 0) << wrong.out;
      write_file(dir / "statement.bin", statement);
    }
  }
}

TEST_F(SignedOrigin, PromoteMovesASignedChannelOnlyToAReleaseSignedByAKeyItTakes) {
  publish_build("2026.09.18.1", Channel::Test);  // unsigned
  ASSERT_TRUE(publish(signed_options("2026.09.18.2", other, Channel::Test)));
  ASSERT_TRUE(publish(signed_options("2026.09.18.3", key, Channel::Test)));
  ASSERT_TRUE(publish(signed_options("2026.09.18.3", key)));  // stable, signed
  const auto before = snapshot(out);

  PromoteOptions promote_options{.platform = kPlatform,
                                 .channel = Channel::Stable,
                                 .version = version("2026.09.18.1"),
                                 .signing_keys = {key}};
  const std::string manifest2 = store->name(manifest_key("2026.09.18.2"));
  const struct {
    const char* name;
    std::string version;
    std::vector<fs::path> signing;
    std::string error;
  } refused[] = {
      {"an unsigned release",
       "2026.09.18.1",
       {key},
       "the stable channel is not moved to 2026.09.18.1: " +
           not_there(manifest_key("2026.09.18.1"))},
      {"a release signed by another key",
       "2026.09.18.2",
       {key},
       "the stable channel is not moved to 2026.09.18.2: " + manifest2 + " is signed by key " +
           other_public_key.id() + ", which is not among the trusted keys (" + public_key.id() +
           ")"},
      {"no signing key for a signed channel",
       "2026.09.18.3",
       {},
       store->name(pointer_key) +
           " is signed, and publishing without --signing-key would leave every launcher that "
           "trusts keys refusing the channel: give --signing-key"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    promote_options.version = version(c.version);
    promote_options.signing_keys = c.signing;
    auto promoted = promote(promote_options, *store);
    ASSERT_FALSE(promoted);
    EXPECT_EQ(promoted.error().to_string(), c.error);
    EXPECT_EQ(snapshot(out), before);
  }

  // The other maker's release is taken once their public key is given; the pointer is signed
  // with the promoting maker's key, and takes the next serial though it moves back.
  promote_options.version = version("2026.09.18.2");
  promote_options.signing_keys = {key};
  promote_options.public_keys = {other.native() + ".pub"};
  auto promoted = promote(promote_options, *store);
  ASSERT_TRUE(promoted) << promoted.error().to_string();
  EXPECT_EQ(pointed(Channel::Stable), version("2026.09.18.2"));
  EXPECT_EQ(serial_of(pointer_key), 2u);

  // And a release signed by the key itself needs nothing more.
  const PromoteOptions from_test{.platform = kPlatform,
                                 .channel = Channel::Stable,
                                 .version = version("2026.09.18.3"),
                                 .signing_keys = {key}};
  ASSERT_TRUE(promote(from_test, *store));
  EXPECT_EQ(pointed(Channel::Stable), version("2026.09.18.3"));
  EXPECT_EQ(serial_of(pointer_key), 3u);
}

// A serial is never taken twice for a channel, even when the pointer's own signature has gone:
// the signatures of earlier pointers still there count too.
TEST_F(SignedOrigin, TheNextSerialIsAboveEveryOneTheOriginHolds) {
  ASSERT_TRUE(publish(signed_options("2026.09.18.1", key)));
  write_file(build / "Game/Data/b.pak", "changed contents");
  ASSERT_TRUE(publish(signed_options("2026.09.18.2", key)));
  EXPECT_EQ(must(next_serial(*store, Channel::Stable, kPlatform)), 3u);
  must(files().remove_file(signature_of(pointer_key)));
  EXPECT_EQ(must(next_serial(*store, Channel::Stable, kPlatform)), 2u);
  EXPECT_EQ(must(next_serial(*store, Channel::Test, kPlatform)), 1u);

  // The last serial there is cannot be followed.
  const std::string text = read_file(out / pointer_key);
  hm_wire::SignatureFile last{
      .statement = {.document = pointer_key,
                    .sha256 = hm_wire::Digest::of_bytes(text),
                    .serial = hm_wire::Statement::kLastSerial,
                    .expires = hm_wire::Timestamp(hm_wire::Timestamp::now().seconds())},
      .signatures = {}};
  auto signers = must(Signers::load(std::vector{key}));
  must(sign_with(last, signers));
  write_file(signature_of(pointer_key), last.to_text());
  const auto refused = next_serial(*store, Channel::Stable, kPlatform);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the stable pointer for macos-arm64 has been signed with the last serial there is "
            "(9223372036854775807), and no launcher would take one signed after it");
}

// Rotating keys: a release kept to go back to is signed with the new key, and no channel moves.
TEST_F(SignedOrigin, SignAddsANewKeysSignatureToAReleaseWithoutMovingAChannel) {
  publish_build("2026.09.18.1");
  ASSERT_TRUE(publish(signed_options("2026.09.18.2", other)));
  ASSERT_TRUE(publish(signed_options("2026.09.18.3", other)));
  const std::string pointer = read_file(out / pointer_key);
  const std::string manifest = read_file(out / manifest_key("2026.09.18.2"));
  const auto statement = signature_file(manifest_key("2026.09.18.2")).statement;

  SignOptions options{.platform = kPlatform,
                      .version = version("2026.09.18.2"),
                      .signing_keys = {key},
                      .public_keys = {other.native() + ".pub"}};
  auto signed_with = sign_release(options, *store);
  ASSERT_TRUE(signed_with) << signed_with.error().to_string();
  EXPECT_EQ(signed_with->key_ids, public_key.id());
  EXPECT_EQ(signed_with->signature, signature_of(manifest_key("2026.09.18.2")).native());
  EXPECT_TRUE(verified(manifest_key("2026.09.18.2"), trust));
  EXPECT_TRUE(verified(manifest_key("2026.09.18.2"), hm_wire::Trust({other_public_key})));
  const auto file = signature_file(manifest_key("2026.09.18.2"));
  EXPECT_EQ(file.statement, statement);
  EXPECT_EQ(file.signatures.size(), 2u);
  EXPECT_EQ(read_file(out / manifest_key("2026.09.18.2")), manifest);
  EXPECT_EQ(read_file(out / pointer_key), pointer);

  // Only what a trusted key signed already is signed again.
  const auto before = snapshot(out);
  const std::string name3 = store->name(manifest_key("2026.09.18.3"));
  const struct {
    const char* name;
    std::string version;
    std::vector<fs::path> public_keys;
    std::string error;
  } refused[] = {
      {"an unsigned release",
       "2026.09.18.1",
       {other.native() + ".pub"},
       "the macos-arm64 release 2026.09.18.1 is not signed with key " + public_key.id() + ": " +
           not_there(manifest_key("2026.09.18.1"))},
      {"a release signed by a key not given",
       "2026.09.18.3",
       {},
       "the macos-arm64 release 2026.09.18.3 is not signed with key " + public_key.id() + ": " +
           name3 + " is signed by key " + other_public_key.id() +
           ", which is not among the trusted keys (" + public_key.id() + ")"},
      {"an unpublished release",
       "2026.10.01.1",
       {},
       "the macos-arm64 release 2026.10.01.1 is not published: " +
           store->name(manifest_key("2026.10.01.1")) + " is missing"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    options.version = version(c.version);
    options.public_keys = c.public_keys;
    auto result = sign_release(options, *store);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(snapshot(out), before);
  }
}

// A channel that has not moved is signed again as it stands: the same bytes, the next serial, a
// new expiry; only a pointer a trusted key signed is.
TEST_F(SignedOrigin, SignChannelSignsThePointerAgainWithTheNextSerialMovingNothing) {
  ASSERT_TRUE(publish(signed_options("2026.09.18.1", key)));
  const std::string pointer = read_file(out / pointer_key);
  const auto later = must(hm_wire::Timestamp::parse("2027-03-01T08:00:00Z"));
  SignOptions options{.platform = kPlatform,
                      .channel = Channel::Stable,
                      .signing_keys = {key},
                      .expires = std::chrono::days(7)};
  auto signed_again = sign_pointer(options, *store, later);
  ASSERT_TRUE(signed_again) << signed_again.error().to_string();
  EXPECT_EQ(read_file(out / pointer_key), pointer);
  const auto vouched = must(verified(pointer_key, trust));
  EXPECT_EQ(vouched.statement.serial, 2u);
  EXPECT_EQ(vouched.statement.expires, must(hm_wire::Timestamp::parse("2027-03-08T08:00:00Z")));
  EXPECT_EQ(signed_again->statement, vouched.statement);
  EXPECT_EQ(signed_again->signature, signature_of(pointer_key).native());

  const auto before = snapshot(out);
  options.signing_keys = {other};
  auto untrusted = sign_pointer(options, *store, later);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().to_string(),
            "the stable pointer for macos-arm64 is not signed with key " + other_public_key.id() +
                ": " + store->name(pointer_key) + " is signed by key " + public_key.id() +
                ", which is not among the trusted keys (" + other_public_key.id() + ")");
  options.channel = Channel::Test;
  auto missing = sign_pointer(options, *store, later);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "the test pointer for macos-arm64 is not published: " +
                                             store->name("channel/test/macos-arm64.json") +
                                             " is missing");
  EXPECT_EQ(snapshot(out), before);
}

TEST_F(SignedOrigin, CheckWithPublicKeysFindsEverySignatureThatIsMissingWrongOrExpired) {
  ASSERT_TRUE(publish(signed_options("2026.09.18.1", key)));
  const fs::path pub = key.native() + ".pub";
  const CheckOptions options{
      .platform = kPlatform, .channel = Channel::Stable, .public_keys = {pub}};
  const auto expires = *must(verified(pointer_key, trust)).statement.expires;
  const auto at = [&](std::chrono::seconds before) {
    return hm_wire::Timestamp(expires.seconds() - before);
  };
  auto good = check(options, *store, at(std::chrono::days(29) + std::chrono::hours(3)));
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->problems, 0u);
  ASSERT_EQ(good->lines.size(), 1u);
  EXPECT_THAT(good->lines[0], ::testing::StartsWith("stable macos-arm64: 2026.09.18.1 is whole: "));
  EXPECT_THAT(good->lines[0],
              ::testing::EndsWith(", signed by key " + public_key.id() +
                                  "; the pointer's signature (serial 1) expires in 29 days"));
  auto soon = check(options, *store, at(std::chrono::minutes(90)));
  ASSERT_TRUE(soon);
  EXPECT_THAT(soon->lines[0], ::testing::EndsWith("expires in 90 minutes"));

  auto expired = check(options, *store, at(-std::chrono::days(2) - std::chrono::hours(1)));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->problems, 1u);
  EXPECT_EQ(expired->lines, std::vector<std::string>{
                                "stable macos-arm64: " + store->name(pointer_key) +
                                "'s signature expired at " + expires.to_string() +
                                ", 2 days ago, and launchers that trust keys refuse it: "
                                "sign it again with hollowmere-publish sign --channel stable"});

  // One byte of the pointer changed (the total size it gives), and the manifest's signature gone.
  std::string pointer = read_file(out / pointer_key);
  const std::size_t digit = pointer.find("\"total_bytes\": ") + 15;
  pointer[digit] = pointer[digit] == '9' ? '8' : static_cast<char>(pointer[digit] + 1);
  must(files().remove_file(signature_of(manifest_key("2026.09.18.1"))));
  const std::string manifest_missing = not_there(manifest_key("2026.09.18.1"));
  write_file(out / pointer_key, pointer);
  auto bad = check(options, *store);
  ASSERT_TRUE(bad) << bad.error().to_string();
  EXPECT_EQ(bad->problems, 2u);
  EXPECT_EQ(bad->lines, (std::vector<std::string>{"stable macos-arm64: " + not_there(pointer_key),
                                                  "stable macos-arm64: " + manifest_missing}));
  // Without public keys, check looks at what it always did, and finds the origin whole.
  auto unsigned_check =
      check(CheckOptions{.platform = kPlatform, .channel = Channel::Stable}, *store);
  ASSERT_TRUE(unsigned_check);
  EXPECT_EQ(unsigned_check->problems, 0u);

  // A public key file that cannot be read stops the check, naming it.
  auto no_key =
      check(CheckOptions{.platform = kPlatform, .public_keys = {dir / "none.pub"}}, *store);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().to_string(),
            "reading " + (dir / "none.pub").native() + ": No such file or directory");
}

TEST(HowLong, NamesTheLargestUnitItHoldsTwice) {
  using namespace std::chrono;
  EXPECT_EQ(how_long(days(29) + hours(23)), "29 days");
  EXPECT_EQ(how_long(days(2)), "2 days");
  EXPECT_EQ(how_long(hours(47)), "47 hours");
  EXPECT_EQ(how_long(minutes(119)), "119 minutes");
  EXPECT_EQ(how_long(seconds(119)), "119 seconds");
  EXPECT_EQ(how_long(seconds(1)), "1 second");
}

TEST_F(SignedOrigin, PruneDeletesSignaturesOfWhatIsNoLongerThereAndKeepsTheChannels) {
  std::vector<std::string> pointers;
  for (int n = 1; n <= 3; ++n) {
    write_file(build / "Game/Data/own.pak", "contents of release " + std::to_string(n));
    ASSERT_TRUE(publish(signed_options("2026.09.18." + std::to_string(n), key)));
    pointers.push_back(read_file(out / pointer_key));
  }
  // Signatures whose documents are gone already are deleted too; a pointer's of the first form
  // is left alone.
  write_file(out / "release/macos-arm64/2026.01.01.1.json.sig", "left over");
  const std::string stray = signature_key(manifest_key("2026.09.18.3"), "other bytes");
  write_file(out / stray, "left over");
  write_file(out / (pointer_key + ".sig"), "first form");
  const std::string manifest1_signature =
      signature_key(manifest_key("2026.09.18.1"), read_file(out / manifest_key("2026.09.18.1")));
  PruneOptions options{.keep = 1, .yes = true};
  auto pruned = prune(options, *store, kLater);
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  std::vector<std::string> deleted;
  for (const auto& object : pruned->deleted) {
    if (!object.key.starts_with("blob/") && !object.key.starts_with("download/")) {
      deleted.push_back(object.key);
    }
  }
  std::ranges::sort(deleted);
  std::vector<std::string> expected{signature_key(pointer_key, pointers[0]),
                                    signature_key(pointer_key, pointers[1]),
                                    "release/macos-arm64/2026.01.01.1.json.sig",
                                    manifest_key("2026.09.18.1"),
                                    manifest1_signature,
                                    stray};
  std::ranges::sort(expected);
  EXPECT_EQ(deleted, expected);
  for (const auto& key : expected) EXPECT_FALSE(files().status(out / key)) << key;
  for (const std::string& kept : {signature_key(pointer_key, pointers[2]), pointer_key + ".sig"}) {
    EXPECT_TRUE(files().status(out / kept)) << kept;
  }
  auto report =
      check(CheckOptions{.platform = kPlatform, .public_keys = {key.native() + ".pub"}}, *store);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems, 0u) << ::testing::PrintToString(report->lines);
}

}  // namespace
}  // namespace hm_publish

namespace hm_publish {
namespace {

TEST(Commands, AreReadOrRefusedByName) {
  auto parse = [](std::vector<std::string_view> arguments) { return parse_command(arguments); };

  auto promote = parse({"promote", "--to", "s3://bucket/games/hm", "--endpoint", "http://h:1",
                        "--channel", "stable", "--from", "test", "--platform", "windows-x64"});
  ASSERT_TRUE(promote) << promote.error().to_string();
  const auto& p = std::get<PromoteOptions>(*promote);
  EXPECT_EQ(p.where.origin, "s3://bucket/games/hm");
  EXPECT_EQ(p.where.endpoint, "http://h:1");
  EXPECT_EQ(p.channel, hm_wire::Channel::Stable);
  EXPECT_EQ(p.from, hm_wire::Channel::Test);
  EXPECT_EQ(p.version, std::nullopt);
  EXPECT_EQ(p.platform, hm_core::Platform::WindowsX64);

  auto check =
      parse({"check", "--origin", "https://cdn.example/hm", "--deep", "--channel", "test"});
  ASSERT_TRUE(check) << check.error().to_string();
  const auto& c = std::get<CheckOptions>(*check);
  EXPECT_EQ(c.where.origin, "https://cdn.example/hm");
  EXPECT_TRUE(c.deep);
  EXPECT_EQ(c.channel, hm_wire::Channel::Test);

  auto prune = parse({"prune", "--out", "origin", "--keep=5", "--grace-hours", "0", "--yes"});
  ASSERT_TRUE(prune) << prune.error().to_string();
  const auto& r = std::get<PruneOptions>(*prune);
  EXPECT_EQ(r.where.origin, "origin");
  EXPECT_EQ(r.keep, 5u);
  EXPECT_EQ(r.grace, 0);
  EXPECT_TRUE(r.yes);
  auto defaults = parse({"prune", "--to", "s3://b"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(std::get<PruneOptions>(*defaults).keep, 2u);
  EXPECT_EQ(std::get<PruneOptions>(*defaults).grace, 86400);
  EXPECT_FALSE(std::get<PruneOptions>(*defaults).yes);

  auto publish = parse({"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--to",
                        "s3://b/p", "--dry-run"});
  ASSERT_TRUE(publish) << publish.error().to_string();
  EXPECT_EQ(std::get<Options>(*publish).to, "s3://b/p");
  EXPECT_TRUE(std::get<Options>(*publish).out.empty());
  EXPECT_TRUE(std::get<Options>(*publish).dry_run);
  EXPECT_TRUE(std::get<Options>(*publish).signing_keys.empty());
  EXPECT_EQ(std::get<Options>(*publish).expires, std::chrono::days(30));

  // Signing: any number of keys to sign with and of public keys, in their order.
  auto signed_publish = parse({"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--out",
                               "o", "--signing-key", "keys/release.key", "--expires", "12h"});
  ASSERT_TRUE(signed_publish) << signed_publish.error().to_string();
  EXPECT_EQ(std::get<Options>(*signed_publish).signing_keys,
            std::vector<fs::path>{"keys/release.key"});
  EXPECT_EQ(std::get<Options>(*signed_publish).expires, std::chrono::hours(12));
  auto signed_promote = parse({"promote", "--out", "o", "--channel", "stable", "--from", "test",
                               "--signing-key", "k", "--signing-key", "k2", "--public-key", "a.pub",
                               "--public-key=b.pub", "--expires=90m"});
  ASSERT_TRUE(signed_promote) << signed_promote.error().to_string();
  EXPECT_EQ(std::get<PromoteOptions>(*signed_promote).signing_keys,
            (std::vector<fs::path>{"k", "k2"}));
  EXPECT_EQ(std::get<PromoteOptions>(*signed_promote).expires, std::chrono::minutes(90));
  EXPECT_EQ(std::get<PromoteOptions>(*signed_promote).public_keys,
            (std::vector<fs::path>{"a.pub", "b.pub"}));
  auto signed_check = parse({"check", "--origin", "o", "--public-key", "a.pub"});
  ASSERT_TRUE(signed_check) << signed_check.error().to_string();
  EXPECT_EQ(std::get<CheckOptions>(*signed_check).public_keys, std::vector<fs::path>{"a.pub"});
  auto keygen_command = parse({"keygen", "--out", "keys/release.key"});
  ASSERT_TRUE(keygen_command) << keygen_command.error().to_string();
  EXPECT_EQ(std::get<KeygenOptions>(*keygen_command).out, fs::path("keys/release.key"));
  auto sign = parse({"sign", "--to", "s3://b/p", "--version", "2026.09.18.1", "--signing-key", "k",
                     "--public-key", "old.pub", "--platform", "windows-x64"});
  ASSERT_TRUE(sign) << sign.error().to_string();
  const auto& g = std::get<SignOptions>(*sign);
  EXPECT_EQ(g.where.origin, "s3://b/p");
  EXPECT_EQ(g.version, version("2026.09.18.1"));
  EXPECT_EQ(g.channel, std::nullopt);
  EXPECT_EQ(g.signing_keys, std::vector<fs::path>{"k"});
  EXPECT_EQ(g.public_keys, std::vector<fs::path>{"old.pub"});
  EXPECT_EQ(g.platform, hm_core::Platform::WindowsX64);
  auto sign_channel =
      parse({"sign", "--out", "o", "--channel", "test", "--signing-key", "k", "--expires", "3d"});
  ASSERT_TRUE(sign_channel) << sign_channel.error().to_string();
  EXPECT_EQ(std::get<SignOptions>(*sign_channel).channel, hm_wire::Channel::Test);
  EXPECT_EQ(std::get<SignOptions>(*sign_channel).version, std::nullopt);
  EXPECT_EQ(std::get<SignOptions>(*sign_channel).expires, std::chrono::days(3));

  const std::vector<std::pair<std::vector<std::string_view>, std::string>> refused = {
      {{"publish"},
       "\"publish\" is not a command of hollowmere-publish: they are promote, check, prune, "
       "keygen and sign, or options to publish"},
      {{"sign", "--out", "o", "--version", "2026.09.18.1"}, "--signing-key is missing"},
      {{"sign", "--out", "o", "--signing-key", "k"},
       "give --version V or --channel C: the release whose manifest is signed, or the channel "
       "whose pointer is signed again"},
      {{"sign", "--out", "o", "--signing-key", "k", "--version", "2026.09.18.1", "--channel",
        "test"},
       "give --version V or --channel C: the release whose manifest is signed, or the channel "
       "whose pointer is signed again"},
      {{"sign", "--out", "o", "--signing-key", "k", "--version", "2026.09.18.1", "--expires", "3d"},
       "--expires is how long a signed pointer is taken: it goes with --channel"},
      {{"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--out", "o", "--expires",
        "3d"},
       "--expires is how long a signed pointer is taken: it goes with --signing-key"},
      {{"promote", "--out", "o", "--channel", "stable", "--version", "2026.09.18.1", "--public-key",
        "a.pub"},
       "--public-key names keys whose signature of the release is taken before the pointer is "
       "signed: it goes with --signing-key"},
      {{"keygen"}, "--out is missing"},
      {{"keygen", "--out", "k", "--to", "s3://b"},
       "\"--to\" is not an option of hollowmere-publish keygen"},
      {{"check", "--origin", "o", "--signing-key", "k"},
       "\"--signing-key\" is not an option of hollowmere-publish check"},
      {{"promote", "--out", "o", "--channel", "stable"},
       "give --version V or --from CHANNEL: the release to point the channel at"},
      {{"promote", "--out", "o", "--channel", "test", "--from", "test"},
       "--from: the test channel cannot be promoted to itself"},
      {{"promote", "--channel", "stable", "--version", "2026.09.18.1"},
       "--out or --to is missing: name the origin folder or the s3:// bucket"},
      {{"prune", "--out", "o", "--to", "s3://b"},
       "--out and --to are both given: publish to one origin at a time"},
      {{"prune", "--to", "bucket/p"},
       "--to: \"bucket/p\" is no object storage address: write s3://BUCKET/PREFIX"},
      {{"prune", "--out", "o", "--endpoint", "http://h"},
       "--endpoint is for an object store: it goes with --to"},
      {{"prune", "--out", "o", "--keep", "-1"},
       "--keep: \"-1\" is no count: give a whole number from 0 to 1000000"},
      {{"prune", "--out", "o", "--yes=no"}, "--yes takes no value"},
      {{"check"}, "--origin is missing"},
      {{"check", "--origin", "o", "--deep", "--dry-run"},
       "\"--dry-run\" is not an option of hollowmere-publish check"},
  };
  for (const auto& [arguments, error] : refused) {
    auto parsed = parse(arguments);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error().to_string(), error);
  }

  // How long a signed pointer is taken: a whole number of days, hours or minutes, 1m to 3650d.
  for (const auto& [text, life] : std::vector<std::pair<std::string_view, std::chrono::seconds>>{
           {"30d", std::chrono::days(30)},
           {"1m", std::chrono::minutes(1)},
           {"3650d", std::chrono::days(3650)},
           {"87600h", std::chrono::hours(87600)}}) {
    auto parsed =
        parse({"sign", "--out", "o", "--channel", "test", "--signing-key", "k", "--expires", text});
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().to_string();
    EXPECT_EQ(std::get<SignOptions>(*parsed).expires, life) << text;
  }
  for (const std::string_view text : {"", "30", "d", "0d", "-1d", "1.5d", "30s", "30D", "3651d",
                                      "87601h", " 30d", "99999999999999999999d"}) {
    auto parsed =
        parse({"sign", "--out", "o", "--channel", "test", "--signing-key", "k", "--expires", text});
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(),
              fmt::format("--expires: \"{}\" is no time a signed pointer is taken for: give a "
                          "whole number of days, hours or minutes from 1m to 3650d, like 30d, 12h "
                          "or 90m",
                          text));
  }
}

}  // namespace
}  // namespace hm_publish
