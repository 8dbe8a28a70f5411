// Updates on a full disk: the data root lies on a small tmpfs mounted for the test (which needs
// the right to mount; elsewhere the tests are skipped). An update that cannot fit is refused
// before anything is downloaded; a disk that fills while files are placed fails the apply with
// the system's reason. Either way, a later run with room finishes the update.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/apply.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/free_space.hpp"
#include "update/state.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_testing::bytes_of;
using hm_testing::game_files;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(disk_);
    const std::string options = fmt::format("size={}", 64 * kMiB);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "a full disk is tested on a tmpfs, and mounting one is not allowed here ("
                   << std::strerror(errno) << "); run the tests as root to include it";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  // Gives the tmpfs another size, keeping what it holds.
  void resize(std::uint64_t bytes) {
    const std::string options = fmt::format("size={}", bytes);
    ASSERT_EQ(::mount("tmpfs", disk_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()), 0)
        << std::strerror(errno);
  }

  hm_core::Result<std::optional<fs::path>> update(const Release& release) {
    const auto record = must(Installed::read(layout_));
    const bool verify = must(Pending::in_flight(layout_));
    const auto plan = must(difference::plan(record, release, layout_, verify, running_));
    return apply::install(download::ReaderSource(reader_), release, Channel::Stable, plan, layout_,
                          progress_);
  }

  TempDir dir_;
  fs::path disk_ = dir_ / "disk";
  bool mounted_ = false;
  InstallLayout layout_ = InstallLayout::bundled(disk_, disk_);
  TestOrigin origin_;
  Reader reader_{origin_.url(), [](std::chrono::milliseconds) {}};
  Progress progress_;
  Digest running_ = Digest::of_bytes(std::string_view("launcher executable 1"));
};

TEST_F(FullDiskTest, AnUpdateTooLargeIsRefusedBeforeAnyDownload) {
  ReleaseFiles files{
      .files = {{"Game/hollowmere", "game"}, {"Game/data.pak", bytes_of(3 * kMiB, 1)}},
      .game = "Game/hollowmere"};
  files.publish(origin_);
  const Release release = files.release();

  const auto refused = update(release);
  ASSERT_FALSE(refused);
  const std::uint64_t total = 4 + 3 * kMiB;
  const std::uint64_t free = must(free_space(layout_.root));
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("the update is {} to download and {} has {} free; {} is the least it takes",
                        gigabytes(total), layout_.root.string(), gigabytes(free),
                        gigabytes(total + download::kSpareRoom)));
  EXPECT_THAT(origin_.all_requests(), IsEmpty());
  EXPECT_THAT(game_files(layout_.root), IsEmpty());

  resize(600 * kMiB);
  must(update(release));
  EXPECT_EQ(game_files(layout_.root), files.files);
}

TEST_F(FullDiskTest, ADiskThatFillsWhilePlacingFailsAndTheNextRunWithRoomFinishes) {
  // Room for the download and the half gibibyte beside it, but not for the copies of a content
  // that many files share.
  resize(530 * kMiB);
  ReleaseFiles files{.game = "Game/hollowmere"};
  files.files.emplace("Game/hollowmere", "game");
  const std::string shared = bytes_of(4 * kMiB, 2);
  for (int i = 0; i < 150; ++i)
    files.files.emplace(fmt::format("Game/Copies/{:03}.pak", i), shared);
  files.publish(origin_);
  const Release release = files.release();

  const auto failed = update(release);
  ASSERT_FALSE(failed);
  const std::string root = layout_.root.string();
  EXPECT_THAT(failed.error().to_string(),
              MatchesRegex("copying " + root + "/Game/Copies/000\\.pak to " + root +
                           "/Game/Copies/[0-9]{3}\\.pak: No space left on device"));
  EXPECT_TRUE(must(Pending::in_flight(layout_)));

  resize(2048 * kMiB);
  must(update(release));
  EXPECT_EQ(game_files(layout_.root), files.files);
  EXPECT_FALSE(must(Pending::in_flight(layout_)));
}

// A blob that the disk has no room for fails as a write to its part file, with the system's
// reason, and leaves nothing behind: a broken connection reads otherwise (the client's tests).
// The first attempt fills the disk and so moves the blob on; four more that write nothing end it.
TEST_F(FullDiskTest, ABlobTheDiskHasNoRoomForFailsWritingItsPartFile) {
  resize(1 * kMiB);
  const std::string blob = bytes_of(3 * kMiB, 3);
  const Digest digest = Digest::of_bytes(blob);
  origin_.put("blob/" + digest.to_string(), blob);
  const fs::path part = disk_ / ".staging" / (digest.to_string() + ".part");

  const auto fetched = reader_.fetch_blob_reporting(digest, part, blob.size(), progress_);

  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(),
            fmt::format("GET /blob/{} after 5 attempts: writing {}: No space left on device",
                        digest.to_string(), part.string()));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(progress_.bytes_done.load(), 0u);
}

}  // namespace
}  // namespace hm_update
