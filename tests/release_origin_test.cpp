// The whole road from a build to the client: a release published with hollowmere-publish, served
// by nginx over HTTPS with a certificate authority made for the test, and read back through the
// release client as the launcher reads it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "update/client.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::SampleOrigin;
using hm_testing::TempDir;
using hm_update::Reader;
using hm_wire::Digest;
using namespace std::chrono_literals;

constexpr int kFiles = 40;

// One origin for the whole suite: publishing and starting nginx take a few seconds.
class ReleaseOrigin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    origin_ = new SampleOrigin(HM_PUBLISH, HM_SAMPLE_GAME);
    published_ =
        origin_->ready() && origin_->publish(origin_->build(kFiles, 12 << 20), "2026.09.18.1");
  }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }

  // Trusts the suite's authority for one test, and only that one.
  void SetUp() override {
    ASSERT_TRUE(published_);
    if (const char* before = std::getenv("SSL_CERT_FILE")) saved_ = before;
    ::setenv("SSL_CERT_FILE", origin_->authority().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  static inline SampleOrigin* origin_ = nullptr;
  static inline bool published_ = false;
  std::optional<std::string> saved_;
};

TEST_F(ReleaseOrigin, ThePointerTheManifestAndEveryBlobReadBack) {
  auto reader = std::make_shared<Reader>(origin_->address());

  auto pointer = reader->channel_pointer(hm_wire::Channel::Stable, hm_core::Platform::MacosArm64);
  ASSERT_TRUE(pointer) << pointer.error().to_string();
  ASSERT_TRUE(pointer->has_value());
  EXPECT_EQ((*pointer)->version.to_string(), "2026.09.18.1");

  auto none = reader->channel_pointer(hm_wire::Channel::Test, hm_core::Platform::MacosArm64);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);

  auto release = reader->release(hm_core::Platform::MacosArm64, (*pointer)->version);
  ASSERT_TRUE(release) << release.error().to_string();
  EXPECT_EQ(release->files.size(), kFiles + 2u);  // the data, the game and its readme
  EXPECT_EQ(release->bootstrap, (*pointer)->bootstrap);
  std::uint64_t total = 0;
  for (const auto& file : release->files) total += file.size;
  EXPECT_EQ((*pointer)->total_bytes, total);

  // Every distinct blob, the bootstrap included, on six threads as the download step runs them.
  std::map<Digest, std::uint64_t> blobs;
  for (const auto& file : release->files) blobs.emplace(file.sha256, file.size);
  blobs.emplace(release->bootstrap.sha256, release->bootstrap.size);
  EXPECT_LT(blobs.size(), release->files.size() + 1);  // some files share their contents
  std::vector<std::pair<Digest, std::uint64_t>> work(blobs.begin(), blobs.end());
  TempDir staging;
  hm_update::Progress progress;
  std::atomic<std::size_t> next{0};
  std::vector<std::string> failures(work.size());
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i; (i = next++) < work.size();) {
          const auto& [digest, size] = work[i];
          auto fetched = reader->fetch_blob_reporting(
              digest, staging / (digest.to_string() + ".part"), size, progress);
          if (!fetched) failures[i] = fetched.error().to_string();
        }
      });
    }
  }
  std::uint64_t fetched_bytes = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    const auto& [digest, size] = work[i];
    EXPECT_EQ(failures[i], "") << digest.to_string();
    const fs::path file = staging / (digest.to_string() + ".part");
    EXPECT_EQ(Digest::of_file(file).value_or(Digest(Digest::Bytes{})), digest);
    EXPECT_EQ(fs::file_size(file), size);
    fetched_bytes += size;
  }
  EXPECT_EQ(progress.bytes_done.load(), fetched_bytes);
}

TEST_F(ReleaseOrigin, AnOriginWhoseAuthorityIsNotTrustedIsRefused) {
  ::unsetenv("SSL_CERT_FILE");  // the system's roots only
  Reader reader(origin_->address());
  auto pointer = reader.channel_pointer(hm_wire::Channel::Stable, hm_core::Platform::MacosArm64);
  ASSERT_FALSE(pointer);
  EXPECT_EQ(pointer.error().to_string(),
            "GET /channel/stable/macos-arm64.json after 1 attempts: SSL certificate problem: "
            "unable to get local issuer certificate");
}

}  // namespace
