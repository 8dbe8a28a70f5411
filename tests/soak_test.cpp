// A soak of the installed launcher against a real origin: many releases, each made from the last
// by random changes (files added, changed by a few bytes or wholly, removed, moved between
// folders, renamed by case alone, folders becoming files and back, big files changed slightly
// inside, so that they come as chunks, now and then another launcher), published with
// hollowmere-publish and served by nginx over HTTPS. In some
// transitions a launcher is killed with SIGKILL at a random moment of its run; a run to the end
// must then bring the install to the release all the same.
//
// The generator is seeded: the seed is printed, and HM_SOAK_SEED replays it. HM_SOAK_TRANSITIONS
// sets how many transitions to walk.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/installed_launcher.hpp"
#include "support/launcher_bundle.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/slight_changes.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm_testing::BuildFiles;
using hm_testing::game_files;
using hm_testing::read_file;
using hm_testing::SampleOrigin;
using hm_testing::TempDir;

constexpr int kDefaultTransitions = 60;
// Files at least this big have chunk indexes, whatever threshold the publishing tool has chosen
// (about 256 KiB); the soak keeps a few of them.
constexpr std::size_t kBig = 512 * 1024;

unsigned long long from_environment(const char* name, unsigned long long otherwise) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  return std::strtoull(text, nullptr, 10);
}

// The built launcher as a bundle, with `stamp` appended to its executable: the same program,
// other bytes, so another digest.
fs::path make_bundle(const fs::path& folder, const std::string& stamp) {
  return hm_testing::make_bundle(folder, HM_LAUNCHER, stamp);
}

std::string folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Whether a case-insensitive disk could hold `files` as they are: no two paths (files or the
// folders they need) that fold to one name, and no file where another needs a folder.
bool placeable(const BuildFiles& files) {
  std::map<std::string, std::string> names;  // folded -> as written
  std::set<std::string> folders;
  for (const auto& [path, content] : files) {
    for (auto folder = fs::path(path).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      folders.insert(folder.generic_string());
    }
  }
  auto claim = [&](const std::string& name) {
    auto [at, fresh] = names.emplace(folded(name), name);
    return fresh || at->second == name;
  };
  for (const auto& folder : folders) {
    if (!claim(folder)) return false;
  }
  for (const auto& [path, content] : files) {
    if (folders.contains(path) || names.contains(folded(path))) return false;
    names.emplace(folded(path), path);
  }
  return true;
}

// The text of a file under /proc, or "" when its process has gone meanwhile (reading then fails
// with ESRCH, which a stream would throw for).
std::string proc_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) text.clear();
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return text;
}

// The ids of the launchers running on the install under `root`, whoever started them: the one a
// test started, and any it relaunched, which runs in a session of its own.
std::vector<pid_t> launchers_on(const fs::path& root) {
  const std::string mark = std::string("--install-root") + '\0' + root.native() + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    if (proc_text(entry.path() / "cmdline").find(mark) == std::string::npos) continue;
    const std::string text = proc_text(entry.path() / "stat");
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
    found.push_back(pid);
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Launcher 0's bundle in its installed place, and an origin with nothing published yet.
class Soak : public hm_testing::InstalledLauncherTest {
 protected:
  Soak() : InstalledLauncherTest({.program = std::nullopt, .publish = false}) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstalledLauncherTest::SetUp());
    install_bundle(launcher_bundle());
  }

  void TearDown() override { end_launchers(); }

  // The bundle of launcher `n`; launcher 0 is installed at the start.
  fs::path launcher_bundle() {
    while (static_cast<int>(bundles_.size()) <= launcher_) {
      const int n = static_cast<int>(bundles_.size());
      bundles_.push_back(
          make_bundle(dir_.path() / fmt::format("bundles/{}", n), fmt::format("\nsoak {}\n", n)));
    }
    return bundles_[launcher_];
  }

  std::vector<std::string> arguments(const std::string& game_argument) const {
    return InstalledLauncherTest::arguments({"--", game_argument});
  }

  // Starts the installed launcher in the background, its output added to the runs' log.
  pid_t start(const std::string& game_argument) {
    std::vector<std::string> texts = arguments(game_argument);
    texts.insert(texts.begin(), layout_.executable.native());
    // Everything the child needs is made before the fork: this process has threads.
    std::vector<std::string> env = run_environment();
    const std::size_t own = env.size();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('=') + 1);
      if (std::none_of(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(own),
                       [&](const std::string& set) { return set.starts_with(name); })) {
        env.push_back(text);
      }
    }
    std::vector<char*> argv, envp;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    for (auto& text : env) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string out = (dir_.path() / "runs.log").native();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Kills every launcher on this install (the killed run's relaunched launcher too) and waits
  // until none is left, so the next run does not wait for the install's lock.
  void end_launchers() {
    for (int round = 0; round < 100; ++round) {
      const auto running = launchers_on(dir_.path());
      if (running.empty()) return;
      for (const pid_t pid : running) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "launchers on the install would not end";
  }

  // The next release: the current one with a few random changes, placeable on any disk.
  BuildFiles next(const BuildFiles& from, std::mt19937_64& random) {
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto content = [&] {
      return hm_testing::bytes_of(1 + pick(3000), static_cast<unsigned>(random()));
    };
    auto big_content = [&] {
      return hm_testing::bytes_of(kBig + pick(kBig), static_cast<unsigned>(random()));
    };
    static const std::vector<std::string> folders = {
        "Game/Data/a", "Game/Data/b", "Game/Data/b/deep", "Game/Maps", "Game/Data/x", "Game"};
    for (;;) {
      BuildFiles files = from;
      std::vector<std::string> changes;
      const int count = 1 + pick(5);
      for (int i = 0; i < count; ++i) {
        std::vector<std::string> data;  // the files a change may touch
        for (const auto& [path, bytes] : files) {
          if (path != SampleOrigin::kGame && path != "Game/readme.txt") data.push_back(path);
        }
        const std::string some = data.empty() ? "" : data[pick(static_cast<int>(data.size()))];
        switch (pick(data.size() < 4 ? 1 : 10)) {
          case 0:  // added
            files[fmt::format("{}/f{}.pak", folders[pick(6)], ++names_)] = content();
            break;
          case 1:  // changed wholly
            files[some] = content();
            break;
          case 2: {  // changed by a few bytes, in place or at the end
            std::string& bytes = files[some];
            if (pick(2) == 0 && !bytes.empty()) {
              for (int n = 1 + pick(3); n > 0; --n)
                bytes[pick(static_cast<int>(bytes.size()))] ^= 0x21;
            } else {
              bytes += std::string(1 + pick(3), static_cast<char>('a' + pick(26)));
            }
            break;
          }
          case 3:  // removed
            files.erase(some);
            break;
          case 4: {  // moved to another folder
            const std::string bytes = files[some];
            files.erase(some);
            files[folders[pick(6)] + "/" + fs::path(some).filename().native()] = bytes;
            break;
          }
          case 5: {  // renamed by case alone
            std::string name = fs::path(some).filename();
            for (char& c : name) {
              if (std::isalpha(static_cast<unsigned char>(c)) && pick(2) == 0) c ^= 0x20;
            }
            const std::string bytes = files[some];
            files.erase(some);
            files[fs::path(some).replace_filename(name).generic_string()] = bytes;
            break;
          }
          case 6: {  // a folder becomes a file, or a file becomes a folder again
            const std::string spot = "Game/Data/x";
            if (files.contains(spot)) {
              files.erase(spot);
              files[spot + fmt::format("/f{}.pak", ++names_)] = content();
            } else {
              std::erase_if(files, [&](const auto& entry) {
                return folded(entry.first).starts_with(folded(spot) + "/");
              });
              files[spot] = content();
            }
            break;
          }
          case 7:  // another file with a content already in the release
            files[fmt::format("{}/f{}.pak", folders[pick(6)], ++names_)] = files[some];
            break;
          case 8: {  // a big file changed slightly: bytes rewritten inside, put in or appended
            std::vector<std::string> big;
            for (const auto& [path, bytes] : files) {
              if (bytes.size() >= kBig && path != SampleOrigin::kGame) big.push_back(path);
            }
            if (big.empty()) {
              files[fmt::format("{}/f{}.pak", folders[pick(6)], ++names_)] = big_content();
              break;
            }
            std::string& bytes = files[big[pick(static_cast<int>(big.size()))]];
            const auto at = static_cast<std::size_t>(pick(static_cast<int>(bytes.size())));
            const unsigned seed = static_cast<unsigned>(random());
            switch (pick(3)) {
              case 0:
                hm_testing::rewrite(bytes, at,
                                    std::min<std::size_t>(1 + pick(8192), bytes.size() - at), seed);
                break;
              case 1:
                bytes.insert(at, hm_testing::bytes_of(1 + pick(8192), seed));
                break;
              default:
                bytes += hm_testing::bytes_of(1 + pick(65536), seed);
                break;
            }
            break;
          }
          default:  // an empty file
            files[fmt::format("{}/f{}.pak", folders[pick(6)], ++names_)] = "";
            break;
        }
      }
      if (placeable(files) && files != from && files.size() < 60) return files;
    }
  }

  // The install is exactly `files` as release `version` with launcher `launcher_`, and nothing
  // of the run is left over.
  void expect_install_is(const BuildFiles& files, const std::string& version, bool after_a_kill) {
    const fs::path& root = layout_.root;
    // A record's temporary file left by a launcher killed while writing it is taken away by
    // the next start, so nothing but the game's files is there.
    EXPECT_EQ(game_files(root), files);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::set<std::string> needed = {"logs"};
    for (const auto& [path, content] : files) {
      const auto mode = fs::symlink_status(root / path).permissions() & fs::perms::all;
      EXPECT_EQ(mode, fs::perms(path == SampleOrigin::kGame ? 0755 : 0666 & ~mask)) << path;
      for (auto folder = fs::path(path).parent_path(); !folder.empty();
           folder = folder.parent_path()) {
        needed.insert(folder.generic_string());
      }
    }
    std::set<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string relative = it->path().lexically_relative(root).generic_string();
      if (it.depth() == 0 && (relative == ".staging" || relative == "logs")) {
        it.disable_recursion_pending();
        if (relative == "logs") folders.insert(relative);
        continue;
      }
      if (it->is_directory()) folders.insert(relative);
    }
    EXPECT_EQ(folders, needed);
    EXPECT_FALSE(fs::exists(root / "pending.json"));
    // Staging is gone after an apply, except that one which replaced the launcher keeps the new
    // launcher's content there until the next apply. A launcher killed while clearing it, after
    // the record was written, leaves it empty; the finishing run then has nothing to apply, and
    // the next apply takes it away.
    if (fs::exists(root / ".staging")) {
      const auto release = nlohmann::json::parse(
          read_file(origin_.served() / fmt::format("release/macos-arm64/{}.json", version)));
      const std::string staged = listing(root / ".staging");
      if (!(after_a_kill && staged.empty())) {
        EXPECT_EQ(staged, release["bootstrap"]["sha256"].get<std::string>() + "\n");
      }
    }

    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".hollowmere-update-"))
          << entry.path();
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "Hollowmere.app.old"));
    const fs::path bundle = launcher_bundle();
    EXPECT_TRUE(read_file(layout_.executable) ==
                read_file(bundle / "Contents/MacOS/hollowmere-launcher"))
        << "the installed launcher is not launcher " << launcher_;
    EXPECT_EQ(read_file(dir_.path() / "Hollowmere.app/Contents/Info.plist"),
              read_file(bundle / "Contents/Info.plist"));

    auto record = hm_update::Installed::read(layout_);
    ASSERT_TRUE(record.has_value()) << record.error().to_string();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->version.to_string(), version);
    std::map<std::string, std::uint64_t> recorded, sizes;
    for (const auto& file : (*record)->files) recorded.emplace(file.path.str(), file.size);
    for (const auto& [path, content] : files) sizes.emplace(path, content.size());
    EXPECT_EQ(recorded, sizes);
  }

  static std::string listing(const fs::path& folder) {
    std::string names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names += entry.path().filename().native() + "\n";
    }
    return names;
  }

  std::string launcher_log() const {
    return read_file(layout_.root / "logs/hollowmere-launcher.log");
  }
  std::string game_log() const {
    const fs::path log = layout_.root / "logs/hollowmere.log";
    return fs::exists(log) ? read_file(log) : "";
  }

  std::vector<fs::path> bundles_;
  int launcher_ = 0;  // the launcher the current release names
  int names_ = 0;     // file names made so far
};

TEST_F(Soak, RandomReleasesWithKilledLaunchersEndEqualToTheRelease) {
  const unsigned long long seed = from_environment("HM_SOAK_SEED", std::random_device{}());
  const auto transitions =
      static_cast<int>(from_environment("HM_SOAK_TRANSITIONS", kDefaultTransitions));
  std::printf("soak: seed %llu (HM_SOAK_SEED=%llu replays it), %d transitions\n", seed, seed,
              transitions);
  std::fflush(stdout);  // seen even when the test is stopped from outside
  std::mt19937_64 random(seed);

  // The first release: the game, its readme and a few data files.
  BuildFiles files = {{std::string(SampleOrigin::kGame), read_file(HM_SAMPLE_GAME)},
                      {"Game/readme.txt", "Hollowmere soak build\n"}};
  for (int i = 0; i < 12; ++i) {
    files[fmt::format("Game/Data/{}/f{}.pak", i % 3 == 0 ? "a" : "b", ++names_)] =
        hm_testing::bytes_of(1 + random() % 3000, static_cast<unsigned>(random()));
  }
  // And two big ones, which come in chunks when they change slightly.
  for (int i = 0; i < 2; ++i) {
    files[fmt::format("Game/Data/{}/f{}.pak", i == 0 ? "a" : "b", ++names_)] =
        hm_testing::bytes_of(kBig + random() % kBig, static_cast<unsigned>(random()));
  }

  int kills = 0, launchers = 0;
  int windowless = 0;  // runs that ended without their window, the display not answering
  std::map<std::string, int> landed;  // kills by where they landed
  double run_ms = 300;                // how long a run to the end takes, as seen so far
  for (int t = 0; t < transitions; ++t) {
    SCOPED_TRACE(fmt::format("seed {} (HM_SOAK_SEED), transition {} of {}", seed, t, transitions));
    if (t > 0) files = next(files, random);
    if (t > 0 && random() % 6 == 0) {
      launcher_ = static_cast<int>(bundles_.size());
      ++launchers;
    }
    const std::string version = fmt::format("2026.09.18.{}", t + 1);
    ASSERT_TRUE(origin_.publish(files, version, "stable", launcher_bundle()));
    const std::size_t log_before =
        fs::exists(layout_.root / "logs/hollowmere-launcher.log") ? launcher_log().size() : 0;

    std::string killed;
    if (random() % 3 == 0) {
      // A launcher spends the last part of its run closing its window after the hand-over, so
      // the kills are spread over the first part, where the work is.
      const auto delay = std::chrono::microseconds(
          random() % static_cast<unsigned long long>(1000 * 0.75 * run_ms + 1));
      const pid_t pid = start(fmt::format("killed {}", t));
      std::this_thread::sleep_for(delay);
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      end_launchers();
      ++kills;
      killed = fmt::format(" (a launcher killed after {} ms)", delay.count() / 1000.0);
      // Where the kill landed, as far as the killed run's log tells.
      const std::string said = launcher_log().substr(log_before);
      const char* where = "before its plan";
      if (said.find("game] starting") != std::string::npos ||
          said.find("has been started") != std::string::npos) {
        where = "after starting the game or a new launcher";
      } else if (said.find("replacing this launcher") != std::string::npos) {
        where = "while replacing the launcher";
      } else if (said.find(" to fetch (") != std::string::npos) {
        where = "while downloading or applying";
      }
      ++landed[where];
    }

    const std::string mark = fmt::format("arg: finished {}\n", t);
    const auto began = std::chrono::steady_clock::now();
    // A run of a few dozen small files takes well under a second; one still going after two
    // minutes has hung, and fails with its threads' stacks.
    const auto run = hm_testing::run_program(
        layout_.executable, arguments(fmt::format("finished {}", t)), run_environment(), 120s);
    if (run.hung) {
      // A window that never opened has been seen here: what the X server was doing, and who
      // was connected to it.
      std::printf(
          "soak: the X server's threads:\n%s\nits connections:\n%s\nprocesses:\n%s\n",
          hm_testing::thread_stacks(x().server_pid()).c_str(),
          x().run(fmt::format("ss -xp | grep -F 'X11-unix/X{}'", x().display().substr(1))).c_str(),
          x().run("ps -eo pid,ppid,pgid,stat,etime,args").c_str());
    }
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    const bool started = eventually([&] { return game_log().find(mark) != std::string::npos; });
    // A run that relaunched a new launcher ends before the new one has finished: wait for it.
    if (!eventually([&] { return launchers_on(dir_.path()).empty(); }, 30s)) {
      for (const pid_t pid : launchers_on(dir_.path())) {
        ADD_FAILURE() << "launcher " << pid << " has not ended; its threads:\n"
                      << hm_testing::thread_stacks(pid);
      }
    }
    if (killed.empty()) run_ms = 0.8 * run_ms + 0.2 * took;

    const std::string log = launcher_log().substr(log_before);
    if (log.find("the launcher ends without it") != std::string::npos) ++windowless;
    EXPECT_EQ(run.status, 0) << killed << "\n" << run.err << log;
    EXPECT_TRUE(started) << killed << " the game was not started\n" << log;
    expect_install_is(files, version, !killed.empty());
    if (HasFailure()) {
      std::printf("soak: failed at seed %llu, transition %d%s; the runs' log:\n%s\n", seed, t,
                  killed.c_str(), log.c_str());
      break;
    }
  }
  std::printf("soak: %d transitions, %d kills, %d launcher changes (seed %llu)\n", transitions,
              kills, launchers, seed);
  // The big files that changed slightly came as ranges, and those asked whole after a look at
  // their index are counted (a killed run's part that could not be checked, say).
  int ranges = 0, indexes = 0;
  for (const auto& entry : origin_.logged()) {
    ranges += entry.path.starts_with("/blob/") && !entry.range.empty();
    indexes += entry.path.starts_with("/chunks/");
  }
  int whole = 0;
  const std::string log = launcher_log();
  for (auto at = log.find(" is downloaded whole: "); at != std::string::npos;
       at = log.find(" is downloaded whole: ", at + 1)) {
    ++whole;
  }
  std::printf(
      "soak: %d chunk indexes read, %d ranges fetched, %d blobs downloaded whole after all\n",
      indexes, ranges, whole);
  if (transitions >= kDefaultTransitions && !HasFailure()) {
    EXPECT_GT(ranges, 0);
  }
  if (windowless > 0) {
    std::printf("soak: %d runs ended without their window, the X server not answering\n",
                windowless);
  }
  for (const auto& [where, count] : landed)
    std::printf("soak: %d kills %s\n", count, where.c_str());
}

}  // namespace
