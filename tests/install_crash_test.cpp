// An update killed at any moment is finished by the next run.
//
// A child process (this program again, running the one test that only exists when it is asked
// for) plans and installs an update and kills itself with SIGKILL just before its Nth change to
// the file system. The changes are counted by a file service put in place of the system's for the
// install (every create, write, flush, rename, removal, folder, mode and copy passes through it),
// so every point of the download, the placing, the records and the clean-up can be hit, one after
// the other. After
// each kill this process plans again, verifying when "pending.json" is there as the update run
// does, installs, and checks the install against the release byte for byte, and that nothing
// outside the data root changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/release_fixture.hpp"
#include "support/step_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/apply.hpp"
#include "update/client.hpp"
#include "update/difference.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"

extern char** environ;

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_testing::bytes_of;
using hm_testing::game_files;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;

ReleaseFiles first_release() {
  ReleaseFiles files;
  files.version = "2026.09.18.1";
  files.game = "Game/hollowmere";
  files.files = {
      {"Game/hollowmere", "game build 1"},
      {"Game/Data/levels.pak", bytes_of(2'500'000, 1)},
      {"Game/Data/sounds.pak", bytes_of(300'000, 2)},
      {"Game/Data/unchanged.pak", bytes_of(200'000, 3)},
      {"Game/Old/a.txt", "only in the first release"},
      {"Game/Old/Deeper/b.txt", "only in the first release, deeper"},
      {"readme.txt", "readme 1"},
  };
  for (int i = 0; i < 8; ++i) {
    files.files.emplace(fmt::format("Game/Retired/{}/old-{}.dat", i % 3, i),
                        bytes_of(5'000, 20 + i));
  }
  return files;
}

ReleaseFiles second_release() {
  ReleaseFiles files;
  files.version = "2026.09.18.2";
  files.game = "Game/hollowmere";
  files.launcher = "launcher executable 2";
  files.bootstrap = "launcher bootstrap archive 2";
  files.files = {
      {"Game/hollowmere", "game build 2"},
      {"Game/Data/levels.pak", bytes_of(2'600'000, 11)},
      {"Game/Data/sounds.pak", bytes_of(300'000, 2)},
      {"Game/Data/unchanged.pak", bytes_of(200'000, 3)},
      {"Game/Data/voices-en.pak", bytes_of(1'200'000, 12)},
      {"Game/Data/voices-fr.pak", bytes_of(1'200'000, 12)},  // the same content as -en
      {"Game/New/Maps/one.map", bytes_of(40'000, 13)},
      {"Game/New/Maps/two.map", bytes_of(40'000, 14)},
      {"Game/New/launcher.zip", "launcher bootstrap archive 2"},  // the launcher content
      {"readme.txt", "readme 2"},
  };
  for (int i = 0; i < 16; ++i) {
    files.files.emplace(fmt::format("Game/New/Maps/{}/map-{}.map", i % 4, i),
                        bytes_of(9'000, 40 + i));
  }
  return files;
}

const Digest kRunning = Digest::of_bytes(std::string_view("launcher executable 1"));

// The child's half: one update of the install in HM_CRASH_DIR from HM_CRASH_ORIGIN, killed at
// step HM_CRASH_KILL_AT; when it is not killed it writes the number of steps taken to
// HM_CRASH_STEPS.
class ChildRun : public ::testing::Test {
  void TestBody() override {
    const long kill_at = std::atol(std::getenv("HM_CRASH_KILL_AT"));  // 0: never
    const fs::path dir = std::getenv("HM_CRASH_DIR");
    const InstallLayout layout = InstallLayout::bundled(dir, dir);
    Reader reader(std::getenv("HM_CRASH_ORIGIN"), [](std::chrono::milliseconds) {});
    const Release release = must(reader.release(hm_core::Platform::MacosArm64,
                                                must(hm_core::Version::parse("2026.09.18.2"))));
    const auto record = must(Installed::read(layout));
    const bool verify = must(Pending::in_flight(layout));
    const auto plan = must(difference::plan(record, release, layout, verify, kRunning));
    Progress progress;
    hm_testing::StepFiles stepping([&](long step, std::string_view) {
      if (kill_at != 0 && step >= kill_at) ::kill(::getpid(), SIGKILL);
    });
    {
      const hm_platform::ScopedFileService swapped(stepping);
      must(apply::install(reader, release, Channel::Stable, plan, layout, progress));
    }
    hm_testing::write_file(std::getenv("HM_CRASH_STEPS"), std::to_string(stepping.steps()));
  }
};

// The child's test exists only in the child.
const bool child_registered = [] {
  if (std::getenv("HM_CRASH_DIR") == nullptr) return false;
  ::testing::RegisterTest("CrashChild", "Install", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new ChildRun; });
  return true;
}();

struct Ending {
  bool killed = false;
  int status = -1;
};

Ending run_child(const std::string& origin, const fs::path& dir, long at,
                 const fs::path& steps_file) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back("HM_CRASH_DIR=" + dir.string());
  environment.push_back("HM_CRASH_ORIGIN=" + origin);
  environment.push_back("HM_CRASH_KILL_AT=" + std::to_string(at));
  environment.push_back("HM_CRASH_STEPS=" + steps_file.string());
  std::vector<char*> env;
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);

  std::string program = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=CrashChild.Install";
  std::string quiet = "--gtest_brief=1";
  char* argv[] = {program.data(), filter.data(), quiet.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start the child: " << std::strerror(spawned);
    return {};
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) return {WTERMSIG(status) == SIGKILL, -1};
  return {false, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What the next run does: verify when an apply stopped part way, install when there is work.
// Its own Reader, closing its connections when done, so the origin's threads are free for the
// next child.
void next_run(const std::string& origin, const Release& release, const InstallLayout& layout) {
  Reader reader(origin, [](std::chrono::milliseconds) {});
  const auto record = must(Installed::read(layout));
  const bool verify = must(Pending::in_flight(layout));
  const auto plan = must(difference::plan(record, release, layout, verify, kRunning));
  const bool changes = !plan.fetch.empty() || !plan.remove.empty();
  if (changes || plan.launcher) {
    Progress progress;
    must(apply::install(reader, release, Channel::Stable, plan, layout, progress));
  }
  // As the update run does: an install found whole still gets its record and a runnable game.
  if (!changes) must(apply::settle(release, Channel::Stable, layout));
}

TEST(Crash, AnUpdateKilledAtAnyStepIsFinishedByTheNextRun) {
  TestOrigin origin;
  const ReleaseFiles first = first_release();
  const ReleaseFiles second = second_release();
  first.publish(origin);
  second.publish(origin);
  const Release release = second.release();
  origin.put("release/macos-arm64/2026.09.18.2.json", must(release.to_json()));

  // The install as the first release left it, kept aside to start every attempt from.
  TempDir dir;
  const InstallLayout layout = InstallLayout::bundled(dir.path(), dir.path());
  {
    Reader reader(origin.url(), [](std::chrono::milliseconds) {});
    const Release old = first.release();
    const auto plan = must(difference::plan(std::nullopt, old, layout, false, kRunning));
    Progress progress;
    must(apply::install(reader, old, Channel::Stable, plan, layout, progress));
  }
  // Beside the data root: the bundle and a folder of the player's own.
  hm_testing::write_file(dir / "Hollowmere.app/Contents/MacOS/hollowmere-launcher", "launcher");
  hm_testing::write_file(dir / "Documents/notes.txt", "the player's notes");
  TempDir scratch;
  const fs::path pristine = scratch / "pristine";
  fs::copy(layout.root, pristine, fs::copy_options::recursive);
  const auto outside = [&] {
    auto entries = snapshot(dir.path());
    std::erase_if(entries,
                  [](const auto& entry) { return entry.first.starts_with("Hollowmere/"); });
    return entries;
  };
  const auto outside_before = outside();
  const auto restore = [&] {
    fs::remove_all(layout.root);
    fs::copy(pristine, layout.root, fs::copy_options::recursive);
  };

  // One run that is not killed counts the steps an update takes.
  const fs::path steps_file = scratch / "steps";
  const Ending whole = run_child(origin.url(), dir.path(), 0, steps_file);
  ASSERT_FALSE(whole.killed);
  ASSERT_EQ(whole.status, 0);
  const long total = std::stol(hm_testing::read_file(steps_file));
  ASSERT_EQ(game_files(layout.root), second.files);
  ASSERT_GT(total, 40) << "too few steps to spread the kills over";

  // Kill points spread evenly from the first step to the last.
  constexpr long kPoints = 40;
  std::set<long> points;
  for (long i = 0; i < kPoints; ++i) points.insert(1 + i * (total - 1) / (kPoints - 1));
  int left_pending = 0;
  int before_pending = 0;
  for (const long at : points) {
    SCOPED_TRACE(::testing::Message() << "killed at step " << at << " of " << total);
    restore();
    const Ending ending = run_child(origin.url(), dir.path(), at, steps_file);
    ASSERT_TRUE(ending.killed) << "the child ended with status " << ending.status;
    if (fs::exists(layout.root / "pending.json")) {
      ++left_pending;
    } else if (must(Installed::read(layout))->version == first.release().version) {
      ++before_pending;
    }

    next_run(origin.url(), release, layout);
    auto files = game_files(layout.root);
    // A record being replaced when the kill came leaves its temporary file; a verifying run
    // takes it away as a file no release names, and it is no file of the game's.
    std::erase_if(files, [](const auto& file) {
      return file.first.starts_with("install.json.") || file.first.starts_with("pending.json.");
    });
    EXPECT_EQ(files, second.files);
    EXPECT_EQ(fs::status(release.game.to_native(layout.root)).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(layout.root / "pending.json"));
    const auto record = must(Installed::read(layout));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, release.version);
    EXPECT_EQ(record->files, release.files);
    EXPECT_EQ(outside(), outside_before);
  }
  std::printf(
      "killed at %zu of %ld steps: %d before the install was touched, %d with it part way\n",
      points.size(), total, before_pending, left_pending);
  // The kills landed both before the install was touched and while it was being changed.
  EXPECT_GE(before_pending, 10);
  EXPECT_GE(left_pending, 10);
}

}  // namespace
}  // namespace hm_update
