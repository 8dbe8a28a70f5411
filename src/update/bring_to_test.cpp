/*
 * Runs bring_to on an install in a temporary directory, with the release's blobs published to a
 * MemorySource. The fixture's helper reads the record and pending state from disk, makes a plan
 * from them, then calls bring_to with a Standing the test chooses. One test covers a plan that
 * fetches. The other brings a finished install to the same release again, so that the Standing and
 * what lies in staging decide whether it is settled.
 */
#include "update/bring_to.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/memory_source.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_testing::game_files;
using hm_testing::MemorySource;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::IsEmpty;

// Tells a record written anew as another file from one left alone, even when the bytes are equal.
ino_t inode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

class BringToTest : public ::testing::Test {
 protected:
  BringToTest() {
    files_.game = "Game/hollowmere";
    files_.files = {{"Game/hollowmere", "game 1"}, {"readme.txt", "readme 1"}};
    files_.publish(source_);
  }

  // Plans `files_` against the install as it stands, and brings the install to it.
  Brought bring(const Standing& standing) {
    const auto record = must(Installed::read(layout_));
    // Read from disk and used for the plan alone; bring_to goes by `standing.pending`, so a case
    // of an interrupted update sets both.
    const bool verify = must(Pending::in_flight(layout_));
    const auto plan = must(difference::plan(record, files_.release(), layout_, verify, running_));
    return must(
        bring_to(source_, files_.release(), Channel::Stable, plan, layout_, standing, progress_));
  }

  TempDir dir_;
  // Built from `dir_`, which must stay declared before it.
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  MemorySource source_;
  Progress progress_;
  Digest running_ = Digest::of_bytes("launcher executable 1");
  ReleaseFiles files_;
};

TEST_F(BringToTest, InstallsWhatThePlanFetches) {
  const Brought brought = bring({});
  EXPECT_EQ(brought.launcher, std::nullopt);
  EXPECT_TRUE(brought.changed);
  EXPECT_EQ(game_files(layout_.root), files_.files);
  EXPECT_TRUE(must(Installed::read(layout_))->describes(files_.release(), Channel::Stable));
  EXPECT_EQ(source_.all_requests().size(), 2u);
}

// With nothing to fetch or remove, the install is settled unless it already stands as the release
// says: the record is then left as it is (the same file, not one written again).
TEST_F(BringToTest, SettlesOnlyAnInstallThatDoesNotStandAsTheReleaseSays) {
  const struct {
    const char* name;
    bool pending;
    bool runnable;
    bool staged;  // something left in staging
    bool settled;
  } cases[] = {
      {"right as it is", false, true, false, false},
      {"an update left part way", true, true, false, true},
      {"a game that may not be run", false, false, false, true},
      {"blobs left in staging", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.root);
    // An empty Standing will do: this plan fetches, so bring_to returns after the install without
    // reading it.
    bring({});
    if (c.pending) must(Pending::write(files_.release().version, layout_));
    if (c.staged) write_file(layout_.staging() / "left over", "x");
    const auto record = must(Installed::read(layout_));
    const ino_t before = inode_of(layout_.install_record());
    // Requests add up across the cases, so the count is taken after the install; finding it
    // unchanged later shows that settling fetched nothing.
    const auto asked = source_.all_requests().size();

    const Standing standing{.record = &*record, .pending = c.pending, .runnable = c.runnable};
    const Brought brought = bring(standing);
    EXPECT_EQ(brought.launcher, std::nullopt);
    EXPECT_EQ(brought.changed, c.settled);
    // Checks both ways: a settled case must replace the record file, and the first case must keep
    // it.
    EXPECT_EQ(inode_of(layout_.install_record()) != before, c.settled);
    EXPECT_FALSE(must(Pending::in_flight(layout_)));
    EXPECT_FALSE(fs::exists(layout_.staging()));
    EXPECT_EQ(source_.all_requests().size(), asked);
  }
}

}  // namespace
}  // namespace hm_update
