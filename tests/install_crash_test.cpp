// An update killed at any moment is finished by the next run.
//
// A child process (this program again, running the one test that only exists when it is asked
// for) takes the update road once, from the survey of the install to a game ready to start, and
// kills itself with SIGKILL just before its Nth change to the file system. The changes are
// counted by a file service put in place of the system's (every create, write, flush, rename,
// removal of a file or a folder, folder made, mode set and copy passes through it), so every
// point of the download, the placing, the records and the clean-up is hit, one after the other:
// N runs from 1 to the number of changes a whole update makes.
//
// After each kill this process takes the road again as the next start of the launcher would (it
// starts the game at once when the install is whole and recorded, verifies every file when
// "pending.json" is there, applies when there is work and records an install found whole), then
// compares the install with the release: every file's content and mode (the game runnable, no
// other file made so), the folders (none left over, empty or not), the records (the release's
// version and files, no pending record), staging (nothing but the new launcher's content), a
// plan that finds nothing more to do, and everything outside the data root unchanged.
//
// The releases walked between hold the shapes that once left installs stuck: many files with
// shared contents and folders emptied and made; a game that is unchanged but not runnable; a game
// that moves; a folder that becomes a file and a file that becomes a folder; and names that
// change only their case or normalisation, on a disk that ignores both as macOS's does. Each is
// walked with a launcher to replace and without one (where an interrupted update can leave
// nothing to fetch or remove, and the install must still be recorded).
//
// HM_CRASH_STRIDE=N kills at every Nth step only. Every step is the default; sanitizer builds
// take every 3rd, as a run there is several times slower (about 7 minutes for every step, where
// a release build takes under 2).
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/access.hpp"
#include "platform/files.hpp"
#include "support/folding_files.hpp"
#include "support/release_fixture.hpp"
#include "support/step_files.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "update/apply.hpp"
#include "update/bring_to.hpp"
#include "update/client.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "update/survey.hpp"
#include "wire/name_fold.hpp"

extern char** environ;

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_testing::bytes_of;
using hm_testing::must;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;

#if defined(__SANITIZE_ADDRESS__)
constexpr long kDefaultStride = 3;
#else
constexpr long kDefaultStride = 1;
#endif

const std::string kOldLauncher = "launcher executable 1";
const std::string kNewLauncher = "launcher executable 2";
const std::string kNewBootstrap = "launcher bootstrap archive 2";

// One update to walk: the install `from` left, the release `to` brings.
struct Shape {
  std::string name;
  ReleaseFiles from;
  ReleaseFiles to;
  bool folding = false;                                  // on a disk that ignores case
  std::function<void(const fs::path& root)> afterwards;  // done to the install `from` left
};

std::vector<Shape> shapes() {
  std::vector<Shape> all;

  // Many files: a new game, contents changed, kept, shared and equal to the launcher's, folders
  // emptied by removal and folders made.
  Shape many{.name = "many files"};
  many.from.version = "2026.09.18.1";
  many.from.game = "Game/hollowmere";
  many.from.files = {
      {"Game/hollowmere", "game build 1"},
      {"Game/Data/levels.pak", bytes_of(2'500'000, 1)},
      {"Game/Data/sounds.pak", bytes_of(300'000, 2)},
      {"Game/Data/unchanged.pak", bytes_of(200'000, 3)},
      {"Game/Old/a.txt", "only in the first release"},
      {"Game/Old/Deeper/b.txt", "only in the first release, deeper"},
      {"readme.txt", "readme 1"},
  };
  for (int i = 0; i < 8; ++i) {
    many.from.files.emplace(fmt::format("Game/Retired/{}/old-{}.dat", i % 3, i),
                            bytes_of(5'000, 20 + i));
  }
  many.to.version = "2026.09.18.2";
  many.to.game = "Game/hollowmere";
  many.to.files = {
      {"Game/hollowmere", "game build 2"},
      {"Game/Data/levels.pak", bytes_of(2'600'000, 11)},
      {"Game/Data/sounds.pak", bytes_of(300'000, 2)},
      {"Game/Data/unchanged.pak", bytes_of(200'000, 3)},
      {"Game/Data/voices-en.pak", bytes_of(1'200'000, 12)},
      {"Game/Data/voices-fr.pak", bytes_of(1'200'000, 12)},  // the same content as -en
      {"Game/New/Maps/one.map", bytes_of(40'000, 13)},
      {"Game/New/Maps/two.map", bytes_of(40'000, 14)},
      {"Game/New/launcher.zip", kNewBootstrap},  // the launcher's content
      {"readme.txt", "readme 2"},
  };
  for (int i = 0; i < 16; ++i) {
    many.to.files.emplace(fmt::format("Game/New/Maps/{}/map-{}.map", i % 4, i),
                          bytes_of(9'000, 40 + i));
  }
  all.push_back(std::move(many));

  // The game unchanged, and not runnable (as an apply stopped before making it so once left it).
  Shape unchanged_game{.name = "the game unchanged and not runnable"};
  unchanged_game.from.version = "2026.09.18.1";
  unchanged_game.from.game = "Game/hollowmere";
  unchanged_game.from.files = {{"Game/hollowmere", "game build 1"},
                               {"Game/Data/levels.pak", bytes_of(600'000, 60)}};
  unchanged_game.to = unchanged_game.from;
  unchanged_game.to.version = "2026.09.18.3";
  unchanged_game.to.files["Game/Data/levels.pak"] = bytes_of(600'000, 61);
  unchanged_game.afterwards = [](const fs::path& root) {
    fs::permissions(root / "Game/hollowmere", fs::perms(0644));
  };
  all.push_back(std::move(unchanged_game));

  // The game moves with its content unchanged: placed by a rename, made runnable by a change of
  // its own after it.
  Shape moved_game{.name = "the game moved"};
  moved_game.from.version = "2026.09.18.1";
  moved_game.from.game = "Game/hollowmere";
  moved_game.from.files = {{"Game/hollowmere", "game build 1"}, {"readme.txt", "readme 1"}};
  moved_game.to.version = "2026.09.18.4";
  moved_game.to.game = "Game/Contents/MacOS/hollowmere";
  moved_game.to.files = {{"Game/Contents/MacOS/hollowmere", "game build 1"},
                         {"readme.txt", "readme 1"}};
  all.push_back(std::move(moved_game));

  // A folder becomes a file, and a file becomes a folder.
  Shape turned{.name = "a folder becomes a file and a file a folder"};
  turned.from.version = "2026.09.18.1";
  turned.from.game = "Game/hollowmere";
  turned.from.files = {{"Game/hollowmere", "game build 1"},
                       {"Game/Data/levels.pak", bytes_of(300'000, 70)},
                       {"Game/Data/Sub/deep.pak", bytes_of(20'000, 71)},
                       {"Game/Extra", "a file"}};
  turned.to.version = "2026.09.18.5";
  turned.to.game = "Game/hollowmere";
  turned.to.files = {{"Game/hollowmere", "game build 1"},
                     {"Game/Data", bytes_of(300'000, 70)},  // the old levels.pak's content
                     {"Game/Extra/Deeper/more.pak", bytes_of(20'000, 72)}};
  all.push_back(std::move(turned));

  // Names that change their case or normalisation alone, on a disk that takes both spellings for
  // one entry: what is removed is what is placed.
  Shape respelled{.name = "names respelled on a disk that ignores case", .folding = true};
  respelled.from.version = "2026.09.18.1";
  respelled.from.game = "Game/hollowmere";
  respelled.from.files = {{"Game/hollowmere", "game build 1"},
                          {"Game/Data/Levels.pak", bytes_of(400'000, 80)},
                          {"Game/Maps/one.map", bytes_of(9'000, 81)},
                          {"cafe\xCC\x81.txt", "menu"}};  // é decomposed
  respelled.to.version = "2026.09.18.6";
  respelled.to.game = "Game/hollowmere";
  respelled.to.files = {{"Game/hollowmere", "game build 1"},
                        {"Game/Data/levels.pak", bytes_of(400'000, 80)},
                        {"Game/maps/one.map", bytes_of(9'000, 81)},
                        {"caf\xC3\xA9.txt", "menu"}};  // é precomposed
  all.push_back(std::move(respelled));

  for (auto& shape : all) {
    shape.from.launcher = kOldLauncher;
    shape.to.launcher = kNewLauncher;
    shape.to.bootstrap = kNewBootstrap;
  }
  return all;
}

// The update road once, as a start of the launcher takes it: the game is started at once when
// the install is recorded at the release, whole, and no update was left part way; otherwise the
// plan verifies every file when one was, and the install is brought to the release (installed,
// or settled when there is nothing to fetch or remove) as the update run brings it.
void update_once(const std::string& origin, const Release& release, const InstallLayout& layout,
                 const Digest& running) {
  const auto record = must(Installed::read(layout));
  const bool pending = must(Pending::in_flight(layout));
  if (record && !pending && record->version == release.version &&
      release.launcher.sha256 == running) {
    const auto found = Installed::sweep(*record, layout);
    if (std::all_of(found.begin(), found.end(), [](const Found& f) { return f.right_size; })) {
      return;
    }
  }
  // Its own Reader, closing its connections when done, so the origin's threads are free for the
  // next child.
  Reader reader(origin, [](std::chrono::milliseconds) {});
  const auto plan = must(difference::plan(record, release, layout, pending, running));
  const Standing standing{
      .record = record ? &*record : nullptr,
      .pending = pending,
      .runnable = record && hm_platform::may_run(record->game.to_native(layout.root))};
  Progress progress;
  must(bring_to(download::ReaderSource(reader), release, Channel::Stable, plan, layout, standing,
                progress));
}

// The child's half: one update of the install in HM_CRASH_DIR to HM_CRASH_VERSION from
// HM_CRASH_ORIGIN, the running launcher hashing to HM_CRASH_RUNNING, on a folding disk when
// HM_CRASH_FOLDING is 1, killed at step HM_CRASH_KILL_AT (0: never); when it is not killed it
// writes the number of steps taken to HM_CRASH_STEPS.
class ChildRun : public ::testing::Test {
  void TestBody() override {
    const long kill_at = std::atol(std::getenv("HM_CRASH_KILL_AT"));
    const fs::path dir = std::getenv("HM_CRASH_DIR");
    const std::string origin = std::getenv("HM_CRASH_ORIGIN");
    const InstallLayout layout = InstallLayout::bundled(dir, dir);
    const Digest running = must(Digest::parse(std::getenv("HM_CRASH_RUNNING")));
    const Release release = [&] {
      Reader reader(origin, [](std::chrono::milliseconds) {});
      return must(reader.release(hm_core::Platform::MacosArm64,
                                 must(hm_core::Version::parse(std::getenv("HM_CRASH_VERSION")))));
    }();
    hm_testing::FoldingFiles folding(hm_wire::fold_name);
    const bool folds = std::string_view(std::getenv("HM_CRASH_FOLDING")) == "1";
    hm_testing::StepFiles stepping(
        [&](long step, std::string_view) {
          if (kill_at != 0 && step >= kill_at) ::kill(::getpid(), SIGKILL);
        },
        folds ? static_cast<hm_platform::FileService&>(folding) : hm_platform::system_files());
    {
      const hm_platform::ScopedFileService swapped(stepping);
      update_once(origin, release, layout, running);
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

Ending run_child(const std::map<std::string, std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& [name, value] : settings) environment.push_back(name + "=" + value);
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

std::string key_of(const std::string& path, bool folding) {
  return folding ? hm_wire::fold_name(path) : path;
}

bool launchers_own(const std::string& relative) {
  return relative == ".staging" || relative == "install.json" || relative == "pending.json" ||
         relative == "logs";
}

// The temporary file of a record being replaced when a kill came ("pending.json.{pid}.part"). It
// stays until a run verifies, which removes it as a file no release names; it is no file of the
// game's.
bool record_left_part_way(const std::string& relative) {
  return (relative.starts_with("install.json.") || relative.starts_with("pending.json.")) &&
         relative.ends_with(".part") && relative.find('/') == std::string::npos;
}

// What a player's game finds in the install: each file's content digest and mode, and each
// folder, by path (as the disk compares names).
std::map<std::string, std::string> seen_in(const fs::path& root, bool folding) {
  std::map<std::string, std::string> seen;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (it.depth() == 0 && (launchers_own(relative) || ((relative.starts_with("install.json.") ||
                                                         relative.starts_with("pending.json.")) &&
                                                        relative.ends_with(".part")))) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string what;
    if (fs::is_directory(status)) {
      what = "folder";
    } else if (fs::is_regular_file(status)) {
      what = fmt::format("file {} mode {:o}", must(Digest::of_file(it->path())).to_string(),
                         static_cast<unsigned>(status.permissions()) & 0777);
    } else {
      what = "something else";
    }
    seen.emplace(key_of(relative, folding), what);
  }
  return seen;
}

// What the release puts there: its files, the game 0755 and every other file 0644 (the mask of
// these tests is 022), and the folders they lie in.
std::map<std::string, std::string> wanted_by(const ReleaseFiles& release, bool folding) {
  std::map<std::string, std::string> wanted;
  for (const auto& [path, content] : release.files) {
    wanted[key_of(path, folding)] =
        fmt::format("file {} mode {:o}", Digest::of_bytes(content).to_string(),
                    path == release.game ? 0755 : 0644);
    for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
      wanted[key_of(path.substr(0, slash), folding)] = "folder";
    }
  }
  return wanted;
}

long stride() {
  const char* text = std::getenv("HM_CRASH_STRIDE");
  const long value = text != nullptr ? std::atol(text) : kDefaultStride;
  return value > 0 ? value : 1;
}

TEST(Crash, AnUpdateKilledAtAnyStepIsFinishedByTheNextRun) {
  ::umask(022);
  // A kill ends the process, not the machine: what it wrote stays in the page cache whether or
  // not it was flushed, so the installs may live in memory, where the flushes of hundreds of
  // runs cost nothing. The children inherit the setting.
  if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
  TestOrigin origin;
  const long every = stride();
  long covered = 0;
  long steps_in_all = 0;

  for (const Shape& shape : shapes()) {
    shape.from.publish(origin);
    shape.to.publish(origin);
    const Release release = shape.to.release();
    origin.put(fmt::format("release/macos-arm64/{}.json", shape.to.version),
               must(release.to_json()));

    for (const bool replaces_launcher : {true, false}) {
      const std::string walk =
          fmt::format("{}, {}", shape.name,
                      replaces_launcher ? "a launcher to replace" : "the launcher unchanged");
      SCOPED_TRACE(walk);
      const Digest running = Digest::of_bytes(replaces_launcher ? kOldLauncher : kNewLauncher);

      hm_testing::FoldingFiles folding(hm_wire::fold_name);
      std::optional<hm_platform::ScopedFileService> folding_here;
      if (shape.folding) folding_here.emplace(folding);

      // The install as `from` left it, kept aside to start every attempt from.
      TempDir dir;
      const InstallLayout layout = InstallLayout::bundled(dir.path(), dir.path());
      {
        Reader reader(origin.url(), [](std::chrono::milliseconds) {});
        const Release old = shape.from.release();
        const auto plan = must(difference::plan(std::nullopt, old, layout, false, running));
        Progress progress;
        must(apply::install(download::ReaderSource(reader), old, Channel::Stable, plan, layout,
                            progress));
        if (shape.afterwards) shape.afterwards(layout.root);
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
                      [](const auto& entry) { return entry.first.starts_with("Hollowmere"); });
        return entries;
      };
      const auto outside_before = outside();
      const auto restore = [&] {
        fs::remove_all(layout.root);
        fs::copy(pristine, layout.root, fs::copy_options::recursive);
      };
      const fs::path steps_file = scratch / "steps";
      const auto child = [&](long kill_at) {
        return run_child({{"HM_CRASH_DIR", dir.path().string()},
                          {"HM_CRASH_ORIGIN", origin.url()},
                          {"HM_CRASH_VERSION", shape.to.version},
                          {"HM_CRASH_RUNNING", running.to_string()},
                          {"HM_CRASH_FOLDING", shape.folding ? "1" : "0"},
                          {"HM_CRASH_KILL_AT", std::to_string(kill_at)},
                          {"HM_CRASH_STEPS", steps_file.string()}});
      };
      const auto wanted = wanted_by(shape.to, shape.folding);
      const download::Blob launcher = download::launcher_content(release);

      // One run that is not killed counts the steps the update takes.
      const Ending whole = child(0);
      ASSERT_FALSE(whole.killed);
      ASSERT_EQ(whole.status, 0);
      const long total = std::stol(hm_testing::read_file(steps_file));
      ASSERT_EQ(seen_in(layout.root, shape.folding), wanted);
      steps_in_all += total;

      for (long at = 1; at <= total; at += every) {
        SCOPED_TRACE(::testing::Message() << "killed at step " << at << " of " << total);
        restore();
        const Ending ending = child(at);
        ASSERT_TRUE(ending.killed) << "the child ended with status " << ending.status;
        ++covered;

        update_once(origin.url(), release, layout, running);

        EXPECT_EQ(seen_in(layout.root, shape.folding), wanted);
        EXPECT_FALSE(fs::exists(layout.pending_record()));
        const auto record = must(Installed::read(layout));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->version, release.version);
        EXPECT_EQ(record->files, release.files);
        // Staging holds the new launcher's content for the self-update that follows, or nothing.
        if (fs::exists(layout.staging())) {
          for (const auto& entry : fs::directory_iterator(layout.staging())) {
            EXPECT_TRUE(replaces_launcher && entry.path().filename() == launcher.digest.to_string())
                << entry.path() << " is left in staging";
          }
        }
        // Nothing more to do, even for a run that hashes every file.
        auto again = must(difference::plan(record, release, layout, true, running));
        std::erase_if(again.remove,
                      [](const RelativePath& path) { return record_left_part_way(path.str()); });
        EXPECT_TRUE(again.fetch.empty() && again.remove.empty())
            << again.fetch.size() << " to fetch and " << again.remove.size() << " to remove"
            << (again.remove.empty() ? "" : ", the first " + again.remove.front().str());
        EXPECT_EQ(outside(), outside_before);
        if (::testing::Test::HasFailure()) break;
      }
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
      std::printf("%s: %ld steps\n", walk.c_str(), total);
    }
  }
  std::printf("killed at %ld of %ld steps (every %ld), and every install recovered\n", covered,
              steps_in_all, every);
  ::testing::Test::RecordProperty("kill_points", static_cast<int>(covered));
  ::testing::Test::RecordProperty("steps", static_cast<int>(steps_in_all));
}

}  // namespace
}  // namespace hm_update
