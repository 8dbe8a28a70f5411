// Updates between releases read from an origin, the way the update run drives the engine: read
// the manifest, plan against the record (verifying when asked or after an interrupted apply),
// install.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/apply.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/state.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_testing::game_files;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::write_file;
using ::testing::IsEmpty;

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    first_.version = "2026.09.18.1";
    first_.game = "Game/hollowmere";
    first_.files = {{"Game/hollowmere", "game build 1"},
                    {"Game/Data/levels.pak", "levels 1"},
                    {"Game/Data/music.pak", "music"},
                    {"Game/Data/Old/retired.pak", "retired"},
                    {"Game/Shaders/a.glsl", "shader"},
                    {"Game/Shaders/b.glsl", "shader"},
                    {"readme.txt", "readme"}};
    second_.version = "2026.09.18.2";
    second_.game = "Game/hollowmere";
    second_.launcher = "launcher executable 2";
    second_.bootstrap = "launcher bootstrap archive 2";
    second_.files = {
        {"Game/hollowmere", "game build 2"},      {"Game/Data/levels.pak", "levels 2, longer"},
        {"Game/Data/music.pak", "music"},         {"Game/Data/voices.pak", "voices"},
        {"Game/Extra/voices-copy.pak", "voices"}, {"Game/Shaders/a.glsl", "shader"},
        {"Game/Shaders/c.glsl", "shader"},        {"readme.txt", "README"}};
    for (const auto* files : {&first_, &second_}) {
      files->publish(origin_);
      origin_.put(fmt::format("release/macos-arm64/{}.json", files->version),
                  must(files->release().to_json()));
    }
  }

  // One update as the update run makes it; returns the plan it applied.
  difference::Plan update_to(const std::string& version, bool verify = false) {
    const Release release = must(
        reader_.release(hm_core::Platform::MacosArm64, must(hm_core::Version::parse(version))));
    const auto record = must(Installed::read(layout_));
    verify = verify || must(Pending::in_flight(layout_));
    auto plan = must(difference::plan(record, release, layout_, verify, running_));
    if (!plan.fetch.empty() || !plan.remove.empty() || plan.launcher) {
      Progress progress;
      must(apply::install(download::ReaderSource(reader_), release, Channel::Stable, plan, layout_,
                          progress));
    }
    return plan;
  }

  void expect_installed(const ReleaseFiles& files) {
    EXPECT_EQ(game_files(layout_.root), files.files);
    const auto record = must(Installed::read(layout_));
    ASSERT_TRUE(record);
    auto expected = Installed::of(files.release(), Channel::Stable);
    expected.installed = record->installed;
    EXPECT_EQ(*record, expected);
    EXPECT_FALSE(fs::exists(layout_.root / "pending.json"));
    // Nothing is left to do, even when every file is hashed.
    const auto again = must(
        difference::plan(record, files.release(), layout_, true, Digest::of_bytes(files.launcher)));
    EXPECT_THAT(again.fetch, IsEmpty());
    EXPECT_THAT(again.remove, IsEmpty());
    EXPECT_EQ(again.already_right, files.files.size());
  }

  TempDir dir_;
  InstallLayout layout_ = InstallLayout::bundled(dir_.path(), dir_.path());
  TestOrigin origin_;
  Reader reader_{origin_.url(), [](std::chrono::milliseconds) {}};
  Digest running_ = Digest::of_bytes(std::string_view("launcher executable 1"));
  ReleaseFiles first_;
  ReleaseFiles second_;
};

TEST_F(UpdateTest, ForwardAndBackBetweenTwoReleases) {
  update_to(first_.version);
  expect_installed(first_);

  const auto requested_before = origin_.all_requests();
  const auto forward = update_to(second_.version);
  EXPECT_EQ(forward.remove, (std::vector{must(RelativePath::parse("Game/Data/Old/retired.pak")),
                                         must(RelativePath::parse("Game/Shaders/b.glsl"))}));
  EXPECT_EQ(forward.already_right, 2u);  // music.pak, a.glsl
  ASSERT_TRUE(forward.launcher);
  expect_installed(second_);
  EXPECT_FALSE(fs::exists(layout_.root / "Game/Data/Old"));
  // The new launcher's content waits in staging for the self-update, and nothing else does.
  const fs::path staging = layout_.root / ".staging";
  EXPECT_EQ(snapshot(staging),
            (std::map<std::string, std::string>{
                {Digest::of_bytes(second_.bootstrap).to_string(), "file " + second_.bootstrap}}));
  // Each content came down once, shared ones included.
  for (const auto& [path, count] : origin_.all_requests()) {
    const auto before = requested_before.find(path);
    EXPECT_LE(count - (before == requested_before.end() ? 0 : before->second), 1) << path;
  }

  running_ = Digest::of_bytes(second_.launcher);
  update_to(first_.version);
  expect_installed(first_);
}

TEST_F(UpdateTest, VerificationRepairsWhatTheRecordCannotSee) {
  update_to(second_.version);
  write_file(layout_.root / "Game/Data/music.pak", "MUSIC");  // same size, other content
  write_file(layout_.root / "Game/stray.bin", "left by hand");
  write_file(layout_.root / "logs/hollowmere.log", "the game's log");

  EXPECT_THAT(update_to(second_.version).fetch, IsEmpty());  // the record is trusted
  running_ = Digest::of_bytes(second_.launcher);
  const auto repaired = update_to(second_.version, true);
  EXPECT_EQ(repaired.fetch.size(), 1u);
  EXPECT_EQ(repaired.remove, std::vector{must(RelativePath::parse("Game/stray.bin"))});
  expect_installed(second_);
  EXPECT_EQ(hm_testing::read_file(layout_.root / "logs/hollowmere.log"), "the game's log");
}

// A folder of the install replaced by a link to a folder of the player's: whatever the plan
// says, nothing there is deleted or overwritten, whether the record is trusted or every file is
// hashed.
TEST_F(UpdateTest, NothingIsDeletedThroughAFolderLinkedOutOfTheInstall) {
  update_to(first_.version);
  const fs::path outside = dir_ / "Documents";
  fs::copy(layout_.root / "Game/Data", outside, fs::copy_options::recursive);
  write_file(outside / "diary.txt", "the player's own");
  fs::remove_all(layout_.root / "Game/Data");
  fs::create_directory_symlink(outside, layout_.root / "Game/Data");
  const auto before = snapshot(outside);

  // The second release changes files in the linked folder; a third only drops one there.
  ReleaseFiles third = first_;
  third.version = "2026.09.18.3";
  third.files.erase("Game/Data/Old/retired.pak");
  struct Case {
    const ReleaseFiles* files;
    bool verify;
    std::string refused;  // the path the apply stops at
  };
  const Case cases[] = {
      {&second_, false, "Game/Data/levels.pak"},  // where files go is looked at first
      {&second_, true, "Game/Data/levels.pak"},
      {&third, false, "Game/Data/Old/retired.pak"},
      {&third, true, "Game/Data/levels.pak"},  // unseen behind the link, so fetched again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.files->version << (c.verify ? " verifying" : ""));
    c.files->publish(origin_);
    const Release release = c.files->release();
    const auto plan = must(
        difference::plan(must(Installed::read(layout_)), release, layout_, c.verify, running_));
    Progress progress;
    const auto result = apply::install(download::ReaderSource(reader_), release, Channel::Stable,
                                       plan, layout_, progress);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              (layout_.root / c.refused).string() + " resolves outside " + layout_.root.string());
    EXPECT_EQ(snapshot(outside), before);
    // Refused before the first change, so the install is not left part way.
    EXPECT_FALSE(must(Pending::in_flight(layout_)));
  }

  // Once the link is gone, the update goes through.
  fs::remove(layout_.root / "Game/Data");
  update_to(second_.version, true);
  expect_installed(second_);
  EXPECT_EQ(snapshot(outside), before);
}

}  // namespace
}  // namespace hm_update
