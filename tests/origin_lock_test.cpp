// The origin's lock with the real tool, on a bucket of the object store on this machine and on a
// folder: a prune and a publish started while the other holds the lock, a killed holder's lock
// going stale, and uploads in parts that a killed or failed publish leaves. The tool's test build
// (hollowmere-publish-test) pauses inside its locked section while HM_PUBLISH_TEST_HOLD names a
// folder, and takes HM_PUBLISH_TEST_STALE_SECONDS as its stale time; awscli reads the bucket.
//
// Sections: the lock between a prune and a publish (both kinds of origin), then uploads in
// parts left by a publish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "command_line.hpp"
#include "platform/this_process.hpp"
#include "publish.hpp"
#include "s3_store.hpp"
#include "support/object_store.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::bytes_of;
using hm_testing::MachineStore;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::RunResult;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kGame = hm_testing::SampleOrigin::kGame;
const std::string kReused = bytes_of(40'000, 7);  // the blob the third release takes back

std::string blob_key(const std::string& content) {
  return "blob/" + hm_wire::Digest::of_bytes(content).to_string();
}

// The game and one data file.
BuildFiles build_with(const std::string& data) {
  return {{std::string(kGame), read_file(HM_SAMPLE_GAME)}, {"Game/Data/level.pak", data}};
}

// A lock as the tool writes it: who holds it.
struct LockBody {
  std::string key, host, pid, created;
};

enum class Kind { bucket, folder };

// ---------------------------------------------------------------------------------------------
// The lock between a prune and a publish

class OriginLock : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() {
    store_ = new MachineStore;
    // scripts/object-store picks free ports and binds them later, so stores started side by
    // side (CTest runs these tests at once) now and then take the same one: a second start
    // picks others.
    if (!store_->started) {
      delete store_;
      store_ = new MachineStore;
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(store_->started) << "the object store did not start: " << store_->failure;
  }
  static const MachineStore& store() { return *store_; }
  bool bucket() const { return GetParam() == Kind::bucket; }

  // The origin as the tools take it to write, and as check reads it.
  std::vector<std::string> where() const {
    if (bucket()) return {"--to", "s3://" + store().bucket() + "/" + prefix_};
    return {"--out", (dir_ / "origin").string()};
  }
  std::string checked() const {
    return bucket() ? store().public_origin() + "/" + prefix_ : (dir_ / "origin").string();
  }
  // How the tool names an object of the origin.
  std::string name(const std::string& key) const {
    return bucket() ? "s3://" + store().bucket() + "/" + prefix_ + "/" + key
                    : (dir_ / "origin" / key).string();
  }

  // Every object of the origin: its key, and what tells whether it was written again.
  std::map<std::string, std::string> objects() const {
    std::map<std::string, std::string> found;
    if (bucket()) {
      const auto listed = store().aws({"s3api", "list-objects-v2", "--bucket", store().bucket(),
                                       "--prefix", prefix_ + "/", "--query",
                                       "Contents[].[Key,ETag,LastModified]", "--output", "text"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      std::istringstream lines(listed.out);
      for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key, etag, modified;
        if (fields >> key >> etag >> modified) {
          found.emplace(key.substr(prefix_.size() + 1), etag + " " + modified);
        }
      }
      return found;
    }
    const fs::path root = dir_ / "origin";
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      found.emplace(entry.path().lexically_relative(root).generic_string(),
                    std::to_string(entry.last_write_time().time_since_epoch().count()));
    }
    return found;
  }
  std::vector<std::string> locks() const {
    std::vector<std::string> keys;
    for (const auto& [key, _] : objects()) {
      if (key.starts_with("locks/")) keys.push_back(key);
    }
    return keys;
  }
  std::string read(const std::string& key) const {
    if (!bucket()) return read_file(dir_ / "origin" / key);
    const fs::path copy = dir_ / "copy";
    fs::remove(copy);
    const auto got = store().aws({"s3", "cp", name(key), copy.string()});
    EXPECT_EQ(got.status, 0) << got.err;
    return got.status == 0 ? read_file(copy) : "";
  }
  // The one lock the origin holds, as its holder wrote it.
  LockBody the_lock() const {
    const auto keys = locks();
    EXPECT_EQ(keys.size(), 1u);
    if (keys.size() != 1) return {};
    const auto json = nlohmann::json::parse(read(keys[0]));
    return {keys[0], json.at("host").get<std::string>(), std::to_string(json.at("pid").get<int>()),
            json.at("created").get<std::string>()};
  }

  std::vector<std::string> publish_arguments(const BuildFiles& files, const std::string& version) {
    const fs::path build = dir_ / "builds" / version;
    for (const auto& [path, content] : files) write_file(build / path, content);
    std::vector<std::string> arguments = {"--build",          build.string(), "--game",
                                          std::string(kGame), "--version",    version};
    for (const auto& argument : where()) arguments.push_back(argument);
    return arguments;
  }
  std::vector<std::string> prune_arguments() const {
    std::vector<std::string> arguments = {"prune", "--keep", "0", "--grace-hours", "0", "--yes"};
    for (const auto& argument : where()) arguments.push_back(argument);
    return arguments;
  }
  RunResult tool(const std::vector<std::string>& arguments,
                 std::vector<std::string> environment = {},
                 const fs::path& program = HM_PUBLISH) const {
    for (auto& entry : store().credentials()) environment.push_back(entry);
    // A tool killed here cannot remove its scratch (the bootstrap archive): it goes with the test.
    environment.push_back("TMPDIR=" + dir_.path().string());
    return run_program(program, arguments, environment);
  }
  void publish(const BuildFiles& files, const std::string& version) {
    const auto published = tool(publish_arguments(files, version));
    ASSERT_EQ(published.status, 0) << published.err;
  }
  void expect_whole(const std::string& version) {
    const auto whole = tool({"check", "--origin", checked(), "--channel", "stable", "--deep"});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    EXPECT_THAT(whole.out, HasSubstr("stable macos-arm64: " + version + " is whole"));
  }

  // The test build run in the background, paused once it holds the lock until `let_go`.
  struct Held {
    fs::path hold;
    std::thread thread;
    RunResult result;
    ~Held() {
      let_go();
      if (thread.joinable()) thread.join();
    }
    void let_go() const { write_file(hold / "go", ""); }
    RunResult finish() {
      let_go();
      thread.join();
      return result;
    }
  };
  std::unique_ptr<Held> start_held(std::vector<std::string> arguments,
                                   std::vector<std::string> environment = {}) {
    auto held = std::make_unique<Held>();
    held->hold = dir_ / ("hold-" + std::to_string(++holds_));
    fs::create_directories(held->hold);
    environment.push_back("HM_PUBLISH_TEST_HOLD=" + held->hold.string());
    held->thread = std::thread([this, arguments, environment, raw = held.get()] {
      raw->result = tool(arguments, environment, HM_PUBLISH_TEST);
    });
    for (int i = 0; i < 3000 && !fs::exists(held->hold / "held"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(fs::exists(held->hold / "held")) << "the tool never held the lock";
    return held;
  }

  // Two releases: the first with the blob the third takes back, the second without it; old
  // enough for a prune with no grace period (the store stamps objects to the second).
  void publish_two_releases() {
    publish(build_with(kReused), "2026.10.01.1");
    publish(build_with(bytes_of(41'000, 8)), "2026.10.01.2");
    std::this_thread::sleep_for(2100ms);
  }

  static inline MachineStore* store_ = nullptr;
  TempDir dir_;
  // Each test its own prefix in the one bucket ("Name/bucket" made "Name-bucket").
  std::string prefix_ = [] {
    std::string name =
        std::string("lock-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::ranges::replace(name, '/', '-');
    return name;
  }();
  int holds_ = 0;
};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::bucket ? "bucket" : "folder";
}

constexpr std::string_view kStale =
    "(a lock not written again for 30 minutes counts as left behind)";

TEST_P(OriginLock, APruneStartedWhileAPublishHoldsTheLockDeletesNothingAndTheReusedBlobStays) {
  publish_two_releases();
  auto held = start_held(publish_arguments(build_with(kReused), "2026.10.01.3"));
  const LockBody lock = the_lock();
  EXPECT_TRUE(lock.key.starts_with("locks/shared-")) << lock.key;
  const auto before = objects();

  const auto refused = tool(prune_arguments());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            fmt::format("hollowmere-publish: prune did not start: publish on {} (process {}) holds "
                        "the origin's lock {} since {}, and prune deletes nothing while another "
                        "tool may be writing to the origin; run it again once that is done, or "
                        "give --wait-lock DURATION to wait for it {}\n",
                        lock.host, lock.pid, name(lock.key), lock.created, kStale));
  EXPECT_EQ(objects(), before);

  const auto published = held->finish();
  ASSERT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.err, "");
  // Once the publish is done, a prune goes ahead and keeps what the new release needs.
  const auto pruned = tool(prune_arguments());
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("deleted " + name(blob_key(bytes_of(41'000, 8))) + "\n"));
  EXPECT_TRUE(objects().contains(blob_key(kReused)));
  EXPECT_EQ(locks(), std::vector<std::string>{});
  expect_whole("2026.10.01.3");
}

TEST_P(OriginLock, APublishStartedWhilePruneHoldsTheLockStopsOrWaitsAndPutsBackWhatWasDeleted) {
  publish_two_releases();
  auto held = start_held(prune_arguments());
  const LockBody lock = the_lock();
  EXPECT_TRUE(lock.key.starts_with("locks/exclusive-")) << lock.key;
  const auto before = objects();
  const std::string holder =
      fmt::format("prune on {} (process {}) holds the origin's lock {} since {}", lock.host,
                  lock.pid, name(lock.key), lock.created);

  const auto arguments = publish_arguments(build_with(kReused), "2026.10.01.3");
  const auto refused = tool(arguments);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            fmt::format("hollowmere-publish: publish did not start: {}, and nothing is "
                        "written to an origin while a prune deletes from it; run it "
                        "again once that is done, or give --wait-lock DURATION to "
                        "wait for it {}\n",
                        holder, kStale));
  EXPECT_EQ(objects(), before);

  // A publish that waits goes on once the prune is done, and uploads again what it deleted.
  const fs::path output = dir_ / "waiting.out";
  auto waiting_arguments = arguments;
  waiting_arguments.insert(waiting_arguments.end(), {"--wait-lock", "5m"});
  hm_testing::Child waiting(HM_PUBLISH, waiting_arguments, store().credentials(), output);
  const std::string said = "hollowmere-publish: waiting up to 5 minutes: " + holder + "\n";
  for (int i = 0; i < 3000 && !(fs::exists(output) && read_file(output).starts_with(said)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(read_file(output), said);
  const auto pruned = held->finish();
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_THAT(pruned.out, HasSubstr("deleted " + name(blob_key(kReused)) + "\n"));
  ASSERT_EQ(waiting.wait(120), 0) << read_file(output);
  EXPECT_THAT(read_file(output),
              HasSubstr(said + "published the macos-arm64 release 2026.10.01.3"));
  EXPECT_TRUE(objects().contains(blob_key(kReused)));
  EXPECT_EQ(locks(), std::vector<std::string>{});
  expect_whole("2026.10.01.3");
}

TEST_P(OriginLock, AKilledHoldersLockGoesStaleAndTheNextToolRemovesItAndSaysSo) {
  publish(build_with(kReused), "2026.10.01.1");
  auto held = start_held(prune_arguments(), {"HM_PUBLISH_TEST_STALE_SECONDS=3"});
  const LockBody lock = the_lock();
  ASSERT_EQ(::kill(std::stoi(read_file(held->hold / "held")), SIGKILL), 0);
  EXPECT_EQ(held->finish().status, -1);  // ended by the signal
  EXPECT_EQ(locks(), std::vector<std::string>{lock.key});

  const auto arguments = publish_arguments(build_with(bytes_of(41'000, 8)), "2026.10.01.2");
  const auto refused = tool(arguments);  // the tool itself: fresh for 30 minutes
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("publish did not start: prune on " + lock.host));

  std::this_thread::sleep_for(4s);
  const auto next = tool(arguments, {"HM_PUBLISH_TEST_STALE_SECONDS=3"}, HM_PUBLISH_TEST);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, fmt::format("hollowmere-publish: removed {}, the lock of prune on {} "
                                  "(process {}), not written for more than 3 seconds: it was left "
                                  "by a tool that stopped\n",
                                  name(lock.key), lock.host, lock.pid));
  EXPECT_EQ(locks(), std::vector<std::string>{});
  expect_whole("2026.10.01.2");
}

INSTANTIATE_TEST_SUITE_P(Stores, OriginLock, ::testing::Values(Kind::bucket, Kind::folder),
                         kind_name);

// ---------------------------------------------------------------------------------------------
// Uploads in parts left by a publish

// The child of the upload tests: publishes through the library with parts of 5 MiB and, once
// 6 MiB of the large blob have gone up, ends by SIGKILL (HM_UPLOAD_AT=kill) or changes the end of
// its source (HM_UPLOAD_AT=change), so the publish fails part way. Skipped when run on its own.
class UploadingStore final : public hm_publish::Store {
 public:
  UploadingStore(std::unique_ptr<Store> inner, std::string at)
      : inner_(std::move(inner)), at_(at) {}
  std::string name(std::string_view key) const override { return inner_->name(key); }
  std::size_t parallel() const override { return inner_->parallel(); }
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
  hm_core::Result<std::vector<hm_publish::StoredObject>> list(
      std::string_view prefix) const override {
    return inner_->list(prefix);
  }
  hm_core::Result<void> put_file(std::string_view key, const fs::path& source,
                                 const hm_publish::Content& content,
                                 const hm_publish::BytesSent& sent) override {
    if (content.size < (6u << 20)) return inner_->put_file(key, source, content, sent);
    std::uint64_t total = 0;
    bool changed = false;
    return inner_->put_file(key, source, content, [&](std::uint64_t n) {
      if (sent) sent(n);
      total += n;
      if (total <= (6u << 20)) return;
      if (at_ == "kill") {
        std::raise(SIGKILL);
      } else if (!changed) {
        changed = true;
        std::string bytes = read_file(source);
        bytes[bytes.size() - 10] ^= 1;
        write_file(source, bytes);
      }
    });
  }
  hm_core::Result<void> put_text(std::string_view key, std::string_view text) override {
    return inner_->put_text(key, text);
  }
  hm_core::Result<void> remove(std::string_view key) override { return inner_->remove(key); }

 private:
  std::unique_ptr<Store> inner_;
  std::string at_;
};

TEST(UploadChild, Run) {
  const auto at = hm_platform::environment("HM_UPLOAD_AT");
  if (!at) GTEST_SKIP() << "run by Uploads.*";
  const std::string launcher = (fs::path(HM_PUBLISH).parent_path() / "Hollowmere.app").string();
  auto options = hm_publish::parse_arguments(std::vector<std::string_view>{
      "--build", *hm_platform::environment("HM_UPLOAD_BUILD"), "--game", kGame, "--version",
      "2026.10.01.2", "--to", *hm_platform::environment("HM_UPLOAD_ORIGIN"), "--launcher",
      launcher});
  ASSERT_TRUE(options) << options.error().to_string();
  auto settings = hm_publish::S3Settings::from_environment(std::nullopt);
  ASSERT_TRUE(settings) << settings.error().to_string();
  hm_publish::S3Tuning tuning;
  tuning.part_size = 5 << 20;
  tuning.multipart_threshold = 5 << 20;
  UploadingStore store(
      hm_publish::s3_store(*settings, *hm_publish::S3Address::parse(options->to), tuning), *at);
  auto published = hm_publish::publish(*options, store);
  ASSERT_FALSE(published) << "not stopped " << *at;
  EXPECT_THAT(published.error().to_string(), HasSubstr("has changed since it was read"));
}

class Uploads : public OriginLock {};

TEST_P(Uploads, APublishKilledInAnUploadLeavesItForPruneAndOneThatFailsAbortsIt) {
  publish(build_with(kReused), "2026.10.01.1");
  // Outside the origin's prefix: an upload of another's, which nothing here may touch.
  const std::string outside = prefix_ + "-beside/blob/theirs";
  ASSERT_EQ(
      store()
          .aws({"s3api", "create-multipart-upload", "--bucket", store().bucket(), "--key", outside})
          .status,
      0);
  auto uploads = [&](const std::string& under) {
    const auto listed =
        store().aws({"s3api", "list-multipart-uploads", "--bucket", store().bucket(), "--prefix",
                     under, "--query", "Uploads[].Key", "--output", "text"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return listed.out;
  };
  const std::string large = bytes_of((12u << 20) + 5, 9);
  auto child = [&](const char* at) {
    const fs::path build = dir_ / "builds" / at;
    for (const auto& [path, content] : build_with(large)) write_file(build / path, content);
    auto environment = store().credentials();
    environment.insert(environment.end(),
                       {std::string("HM_UPLOAD_AT=") + at, "HM_UPLOAD_BUILD=" + build.string(),
                        "HM_UPLOAD_ORIGIN=" + where()[1], "TMPDIR=" + dir_.path().string()});
    return run_program(*hm_platform::current_exe(), {"--gtest_filter=UploadChild.Run"},
                       environment);
  };

  // A publish that fails part way aborts the upload it began, and removes its lock.
  const auto failed = child("change");
  EXPECT_EQ(failed.status, 0) << failed.out << failed.err;
  EXPECT_EQ(uploads(prefix_ + "/"), "None\n");
  EXPECT_EQ(locks(), std::vector<std::string>{});

  // A killed one cannot: its parts wait for prune, once its lock is stale.
  const auto killed = child("kill");
  EXPECT_EQ(killed.status, -1) << killed.out << killed.err;
  // (The bootstrap archive may be in parts too: an instrumented build's launcher is large.)
  EXPECT_THAT(uploads(prefix_ + "/"), HasSubstr(prefix_ + "/" + blob_key(large)));
  const LockBody lock = the_lock();
  std::this_thread::sleep_for(3s);
  const auto pruned = tool(prune_arguments(), {"HM_PUBLISH_TEST_STALE_SECONDS=2"}, HM_PUBLISH_TEST);
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.err, fmt::format("hollowmere-publish: removed {}, the lock of publish on {} "
                                    "(process {}), not written for more than 2 seconds: it was "
                                    "left by a tool that stopped\n",
                                    name(lock.key), lock.host, lock.pid));
  EXPECT_THAT(pruned.out,
              HasSubstr("aborted the unfinished upload of " + name(blob_key(large)) + ", begun "));
  EXPECT_EQ(uploads(prefix_ + "/"), "None\n");
  EXPECT_EQ(uploads(outside), outside + "\n");
  expect_whole("2026.10.01.1");
}

INSTANTIATE_TEST_SUITE_P(Stores, Uploads, ::testing::Values(Kind::bucket), kind_name);

}  // namespace
