// The update run in this process, against the in-process origin, with the test playing the
// screen's part on the two channels. The game is a small shell script that writes where it runs
// and what it was given to its output.
//
// Sections: the fixture (the screen played without a window, the run on its own thread),
// arguments for a relaunched launcher, the decision, whole runs, bad input, signed pointers.
#include "launcher/flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"
#include "support/test_origin.hpp"
#include "update/serial_record.hpp"

namespace hollowmere_launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hm_core::log::Level;
using hm_testing::Answer;
using hm_testing::game_files;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::write_file;
using hm_update::Installed;
using hm_window::Action;
using hm_window::ExitStatus;
using hm_window::Finished;
using hm_window::make_queue;
using hm_window::Message;
using hm_window::Receiver;
using hm_window::Report;
using hm_window::RunLink;
using hm_window::ScreenLink;
using hm_window::Sender;
using hm_wire::Digest;
using hm_wire::RelativePath;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kFlow = "hollowmere_launcher::flow";
constexpr std::string_view kPointer = "channel/stable/macos-arm64.json";

std::string game_script(std::string_view build) {
  return fmt::format(
      "#!/bin/sh\n# {}\necho \"cwd: $(pwd)\"\nfor a in \"$@\"; do echo \"arg: $a\"; done\n"
      "echo err >&2\nread line && echo \"read: $line\"\necho done\n",
      build);
}

ReleaseFiles first_release() {
  ReleaseFiles files;
  files.version = "2026.09.18.1";
  files.game = "Game/hollowmere";
  files.files = {{"Game/hollowmere", game_script("build 1")},
                 {"Game/Data/levels.pak", "levels 1"},
                 {"Game/Data/music.pak", "music"},
                 {"Game/Data/Old/retired.pak", "retired"},
                 {"Game/Shaders/a.glsl", "shader"},
                 {"Game/Shaders/b.glsl", "shader"},
                 {"readme.txt", "readme"}};
  return files;
}

ReleaseFiles second_release() {
  ReleaseFiles files;
  files.version = "2026.09.18.2";
  files.game = "Game/hollowmere";
  files.files = {{"Game/hollowmere", game_script("build 2")},
                 {"Game/Data/levels.pak", "levels 2, longer"},
                 {"Game/Data/music.pak", "music"},
                 {"Game/Data/voices.pak", "voices"},
                 {"Game/Extra/voices-copy.pak", "voices"},
                 {"Game/Shaders/a.glsl", "shader"},
                 {"readme.txt", "README"}};
  return files;
}

hm_wire::ChannelPointer pointer_to(const ReleaseFiles& files) {
  const auto release = files.release();
  std::uint64_t total = 0;
  for (const auto& file : release.files) total += file.size;
  return {.schema = hm_wire::kSchema,
          .platform = release.platform,
          .channel = hm_wire::Channel::Stable,
          .version = release.version,
          .published = release.published,
          .total_bytes = total,
          .bootstrap = release.bootstrap};
}

}  // namespace

void PrintTo(const Report& report, std::ostream* out) {
  *out << "{installed " << report.installed.value_or("-") << ", offered "
       << report.offered.value_or("-") << ", failure " << report.failure.value_or("-")
       << (report.playable ? ", playable}" : ", not playable}");
}

namespace {

// ---------------------------------------------------------------------------------------------
// The fixture

// The test's half of the channels: the screen's part, played without a window.
class TestScreen {
 public:
  TestScreen(ScreenLink link, std::jthread run) : run_(std::move(run)), link_(std::move(link)) {}

  // Wakes like the window until the run has ended or shows a failure. Returns whether it ended.
  bool settle() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (link_.wake()) return true;
      if (link_.report().failure) return false;
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the run neither ended nor failed within a minute";
    return false;
  }
  // Sends the player's choice and waits again.
  bool choose(Action action) {
    link_.wake(action);
    // The failure stays shown until the next report; wait for the run to go past it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const Report before = link_.report();
    while (std::chrono::steady_clock::now() < deadline) {
      if (link_.wake()) return true;
      if (link_.report() != before) return settle();
      std::this_thread::sleep_for(2ms);
    }
    ADD_FAILURE() << "the run did not move on after " << text(action);
    return false;
  }
  // Ends the run's thread (the test's screen closing) and waits for it.
  void join() { run_.join(); }

  // The link goes first, so a run still waiting for the player ends before it is joined.
  std::jthread run_;
  ScreenLink link_;
};

class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    write_file(launcher_, "launcher executable 1");
    for (const auto* files : {&first_, &second_}) {
      files->publish(origin_);
      origin_.put(fmt::format("release/macos-arm64/{}.json", files->version),
                  must(files->release().to_json()));
    }
  }

  void offer(const ReleaseFiles& files) {
    origin_.put(std::string(kPointer), pointer_to(files).to_json());
  }

  // Starts a run on a thread of its own; the returned screen plays the window's part. The run's
  // messages received so far are in `messages`.
  TestScreen run(std::vector<std::string> game_arguments = {}) {
    auto [messages, screen_messages] = make_queue<Message>();
    auto [screen_actions, actions] = make_queue<Action>();
    Flow flow{.link = RunLink(std::move(messages), std::move(actions)),
              .layout = layout_,
              .reader = reader_,
              .game_arguments = std::move(game_arguments),
              .handover = handover_,
              .progress = progress_,
              .channel = hm_wire::Channel::Stable,
              .verify = verify_,
              .relaunched = relaunched_,
              .swap = swap_,
              .launcher = launcher_,
              .over = [overs = overs_] { ++*overs; },
              .clock = [now = now_] { return *now; }};
    std::jthread thread(
        [flow = std::move(flow)]() mutable { hollowmere_launcher::run_attempts(flow); });
    return TestScreen(ScreenLink(std::move(screen_messages), std::move(screen_actions)),
                      std::move(thread));
  }

  // Runs to the end with nobody choosing anything; whether it ended with Finished.
  bool run_through(std::vector<std::string> game_arguments = {}) {
    auto screen = run(std::move(game_arguments));
    EXPECT_TRUE(screen.settle()) << screen.link_.report().failure.value_or("");
    return screen.link_.finished();
  }

  // The game's output once it holds `starts` runs of the game (the game runs on its own).
  std::string game_output(int starts) {
    const fs::path log = root() / "logs" / "hollowmere.log";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      text = read_file(log);
      int seen = 0;
      for (std::size_t at = 0; (at = text.find("done\n", at)) != std::string::npos; ++at) ++seen;
      if (seen >= starts) return text;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the game did not run " << starts << " times: " << text;
    return text;
  }

  void expect_installed(const ReleaseFiles& files) {
    EXPECT_EQ(game_files(root()), files.files);
    const auto record = must(Installed::read(layout_));
    ASSERT_TRUE(record);
    auto expected = Installed::of(files.release(), hm_wire::Channel::Stable);
    expected.installed = record->installed;
    EXPECT_EQ(*record, expected);
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
  }

  std::vector<std::string> flow_lines(const LogCapture& log, Level level = Level::info) {
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
      if (record.target == kFlow && record.level == level) lines.push_back(record.message);
    }
    return lines;
  }

  const fs::path& root() const { return layout_.root; }

  TempDir dir_;
  hm_update::InstallLayout layout_ = hm_update::InstallLayout::bundled(dir_ / "Apps", dir_.path());
  fs::path launcher_ = dir_ / "running-launcher";
  TestOrigin origin_;
  std::shared_ptr<const hm_update::Reader> reader_ =
      std::make_shared<hm_update::Reader>(origin_.url(), [](std::chrono::milliseconds) {});
  std::shared_ptr<hm_update::Progress> progress_ = std::make_shared<hm_update::Progress>();
  std::vector<std::string> handover_;
  bool verify_ = false;
  bool relaunched_ = false;
  LauncherSwap swap_;
  // How often the runs started by `run` said they were over.
  std::shared_ptr<std::atomic<int>> overs_ = std::make_shared<std::atomic<int>>(0);
  // The time a run holds signed pointers' expiry against.
  std::shared_ptr<hm_wire::Timestamp> now_ = std::make_shared<hm_wire::Timestamp>(
      hm_wire::Timestamp::parse("2027-01-15T12:00:00Z").value());
  ReleaseFiles first_ = first_release();
  ReleaseFiles second_ = second_release();
};

// The bytes of a release's distinct contents: what a fresh install downloads.
std::uint64_t distinct_bytes(const ReleaseFiles& files) {
  std::map<Digest, std::uint64_t> distinct;
  for (const auto& file : files.release().files) distinct.emplace(file.sha256, file.size);
  std::uint64_t total = 0;
  for (const auto& [digest, size] : distinct) total += size;
  return total;
}

// The game script's output for one start, given where it ran and its arguments.
std::string one_start(const fs::path& root, const std::vector<std::string>& arguments) {
  std::string text = fmt::format("cwd: {}\n", root.native());
  for (const auto& argument : arguments) text += fmt::format("arg: {}\n", argument);
  return text + "err\ndone\n";
}

// ---------------------------------------------------------------------------------------------
// Arguments for a relaunched launcher

TEST(HandoverArguments, TheFlagGoesJustBeforeTheFirstSeparatorElseAtTheEnd) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> cases[] = {
      {{}, {"--relaunched"}},
      {{"--channel", "test"}, {"--channel", "test", "--relaunched"}},
      {{"--verify", "--", "--help"}, {"--verify", "--relaunched", "--", "--help"}},
      {{"--", "a", "--", "b"}, {"--relaunched", "--", "a", "--", "b"}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(handover_arguments(given), expected);
}

// The installed copy a placing launcher starts carries its own mark, never the self-update's:
// the self-update's guard must not stop it from replacing itself once.
TEST(HandoverArguments, APlacedCopyGetsItsOwnMarkInTheSamePlace) {
  using Args = std::vector<std::string>;
  const std::pair<Args, Args> cases[] = {
      {{}, {"--placed"}},
      {{"--channel", "test"}, {"--channel", "test", "--placed"}},
      {{"--verify", "--", "--relaunched"}, {"--verify", "--placed", "--", "--relaunched"}},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(placed_arguments(given), expected);
}

// ---------------------------------------------------------------------------------------------
// The decision

TEST(Decide, EachRowOfTheTable) {
  const auto v1 = must(hm_core::Version::parse("2026.09.18.1"));
  const auto v2 = must(hm_core::Version::parse("2026.09.18.2"));
  Installed record = Installed::of(first_release().release(), hm_wire::Channel::Stable);
  const auto offers = [&](const hm_core::Version& version) -> PointerResult {
    auto pointer = pointer_to(first_release());
    pointer.version = version;
    return std::optional(pointer);
  };
  const PointerResult none = std::optional<hm_wire::ChannelPointer>();
  const PointerResult unreachable = hm_core::Error("Connection refused").context("GET /x");
  const Here right{.record = record,
                   .whole = true,
                   .runnable = true,
                   .pending = false,
                   .launcher_matches = true};
  auto with = [&](auto change) {
    Here here = right;
    change(here);
    return here;
  };
  const Here absent{};
  const Here other_launcher = with([](Here& h) { h.launcher_matches = false; });
  const Here partial = with([](Here& h) { h.whole = false; });
  const Here pending = with([](Here& h) { h.pending = true; });
  const Here not_runnable = with([](Here& h) { h.runnable = false; });
  const Here unreadable{.unreadable = true};

  // What is expected: "start", "update" / "check everything", or the failure text.
  struct Case {
    const char* name;
    PointerResult pointer;
    Here here;
    bool verify;
    std::string expected;
  };
  const Case cases[] = {
      {"the offered version, right", offers(v1), right, false, "start"},
      {"the offered version, verify", offers(v1), right, true, "update, check everything"},
      {"no install", offers(v1), absent, false, "update"},
      {"an older install", offers(v2), right, false, "update"},
      {"a newer install", offers(v1), with([&](Here& h) { h.record->version = v2; }), false,
       "update"},
      {"files missing", offers(v1), partial, false, "update"},
      {"another launcher", offers(v1), other_launcher, false, "update"},
      {"left part way", offers(v1), pending, false, "update, check everything"},
      {"no release, no install", none, absent, false,
       "the channel points at no release, and this machine has no install to start instead"},
      {"unreachable, no install", unreachable, absent, false,
       "GET /x: Connection refused, and this machine has no install to start instead"},
      {"unreachable, whole", unreachable, other_launcher, true, "start"},
      {"no release, left part way", none, pending, false,
       "the channel points at no release, and the install on this machine was left part way "
       "through an update"},
      {"unreachable, files missing", unreachable, partial, false,
       "GET /x: Connection refused, and the install on this machine is missing files its record "
       "names"},
      {"a game that cannot be started", offers(v1), not_runnable, false, "update"},
      {"unreachable, a game that cannot be started", unreachable, not_runnable, false,
       "GET /x: Connection refused, and the game on this machine cannot be started"},
      {"an unreadable record", offers(v1), unreadable, false, "update, check everything"},
      {"unreachable, an unreadable record", unreachable, unreadable, false,
       "GET /x: Connection refused, and this machine has no install to start instead"},
  };
  for (const Case& c : cases) {
    const Looked looked{c.pointer, c.here};
    const Decided decided = decide(looked, hm_wire::Channel::Stable, c.verify, "https://o");
    std::string got;
    if (std::holds_alternative<StartAsIs>(decided.decision)) got = "start";
    if (const auto* update = std::get_if<UpdateTo>(&decided.decision)) {
      got = update->check_everything ? "update, check everything" : "update";
      EXPECT_EQ(update->version, std::get<0>(c.pointer)->version) << c.name;
    }
    if (const auto* failed = std::get_if<Fail>(&decided.decision)) got = failed->error.to_string();
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(decided.report.playable, c.here.playable()) << c.name;
    EXPECT_EQ(decided.report.installed.has_value(), c.here.record.has_value()) << c.name;
  }
}

TEST(Decide, ASurveyErrorOrASilentReaderFailsWithAnEmptyReport) {
  const Looked broken{std::optional<hm_wire::ChannelPointer>(),
                      std::unexpected(hm_core::Error("bad").context("reading /r/install.json"))};
  Decided decided = decide(broken, hm_wire::Channel::Stable, false, "https://o");
  EXPECT_EQ(decided.report, Report{});
  EXPECT_EQ(std::get<Fail>(decided.decision).error.to_string(), "reading /r/install.json: bad");

  const Looked silent{Abnormal{}, Here{}};
  decided = decide(silent, hm_wire::Channel::Stable, false, "https://o");
  EXPECT_EQ(decided.report, Report{});
  EXPECT_EQ(std::get<Fail>(decided.decision).error.to_string(),
            "the thread asking https://o what it offers stopped without answering");
}

// ---------------------------------------------------------------------------------------------
// Whole runs

TEST_F(RunTest, AFreshInstallThenAQuickStartThatSendsNoReport) {
  offer(first_);
  {
    LogCapture log;
    auto screen = run({"--windowed", "two words", "--channel"});
    ASSERT_TRUE(screen.settle());
    EXPECT_TRUE(screen.link_.finished());
    EXPECT_EQ(screen.link_.report(),
              (Report{.installed = std::nullopt, .offered = "2026.09.18.1", .playable = false}));
    EXPECT_EQ(flow_lines(log),
              (std::vector<std::string>{
                  "the stable channel offers 2026.09.18.1 for macos-arm64",
                  "this machine has no install",
                  fmt::format("7 to fetch ({} bytes), 0 to remove, 0 already right, launcher "
                              "unchanged",
                              distinct_bytes(first_)),
              }));
  }
  expect_installed(first_);
  EXPECT_EQ(game_output(1), one_start(root(), {"--windowed", "two words", "--channel"}));
  EXPECT_EQ(static_cast<int>(progress_->phase.load()), 6);

  LogCapture log;
  auto screen = run();
  ASSERT_TRUE(screen.settle());
  EXPECT_TRUE(screen.link_.finished());
  EXPECT_EQ(screen.link_.report(), Report{});  // nothing but Finished came
  EXPECT_EQ(flow_lines(log),
            (std::vector<std::string>{
                "the stable channel offers 2026.09.18.1 for macos-arm64",
                "this machine has 2026.09.18.1, whole, settled",
                "the install is 2026.09.18.1, which is what the stable channel offers; starting "
                "it"}));
  // The second start's output follows the first's.
  EXPECT_EQ(game_output(2),
            one_start(root(), {"--windowed", "two words", "--channel"}) + one_start(root(), {}));
  EXPECT_THAT(log.records(),
              Contains(LogRecord{Level::info, "hollowmere_launcher::game",
                                 fmt::format("starting {} in {}, with its output going to {}",
                                             (root() / "Game/hollowmere").native(), root().native(),
                                             (root() / "logs/hollowmere.log").native())}));
}

TEST_F(RunTest, UpdatesForwardAndBackChangingAddingRemovingAndPruning) {
  offer(first_);
  ASSERT_TRUE(run_through());
  expect_installed(first_);

  offer(second_);
  {
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_EQ(flow_lines(log),
              (std::vector<std::string>{
                  "the stable channel offers 2026.09.18.2 for macos-arm64",
                  "this machine has 2026.09.18.1, whole, settled",
                  "5 to fetch (161 bytes), 2 to remove, 2 already right, launcher unchanged",
                  "removing Game/Data/Old/retired.pak, Game/Shaders/b.glsl",
              }));
  }
  expect_installed(second_);
  EXPECT_FALSE(fs::exists(root() / "Game/Data/Old"));
  EXPECT_FALSE(fs::exists(root() / ".staging"));

  // Back to the older release: versions are compared for equality only.
  offer(first_);
  ASSERT_TRUE(run_through());
  expect_installed(first_);
  EXPECT_FALSE(fs::exists(root() / "Game/Extra"));
  EXPECT_EQ(game_output(3), one_start(root(), {}) + one_start(root(), {}) + one_start(root(), {}));
}

TEST_F(RunTest, TheRemovalLineNamesEightPathsAtMost) {
  struct Case {
    int extra;
    std::string expected;
  };
  const Case cases[] = {
      {8, "removing x/0.pak, x/1.pak, x/2.pak, x/3.pak, x/4.pak, x/5.pak, x/6.pak, x/7.pak"},
      {11,
       "removing x/0.pak, x/1.pak, x/10.pak, x/2.pak, x/3.pak, x/4.pak, x/5.pak, x/6.pak, and 3 "
       "more"},
  };
  for (const Case& c : cases) {
    ReleaseFiles bigger = first_;
    bigger.version = "2026.09.18.5";
    for (int i = 0; i < c.extra; ++i) bigger.files[fmt::format("x/{}.pak", i)] = "extra";
    bigger.publish(origin_);
    origin_.put("release/macos-arm64/2026.09.18.5.json", must(bigger.release().to_json()));
    offer(bigger);
    ASSERT_TRUE(run_through());
    offer(first_);
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(flow_lines(log), Contains(c.expected));
    expect_installed(first_);
  }
}

TEST_F(RunTest, VerifyRepairsAFileChangedInPlaceAtTheSameSize) {
  offer(first_);
  ASSERT_TRUE(run_through());
  write_file(root() / "Game/Data/levels.pak", "levels X");  // same size, other bytes

  verify_ = true;
  {
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(flow_lines(log),
                Contains("1 to fetch (8 bytes), 0 to remove, 6 already right, launcher unchanged"));
  }
  expect_installed(first_);

  // With nothing left to repair the road says so and still starts the game, and leaves the
  // record of a right install as it is.
  const std::string record = read_file(root() / "install.json");
  std::this_thread::sleep_for(10ms);  // a record written anew would carry a later time
  LogCapture log;
  ASSERT_TRUE(run_through());
  EXPECT_THAT(flow_lines(log),
              Contains("the macos-arm64 release 2026.09.18.1 is already what is installed"));
  EXPECT_EQ(read_file(root() / "install.json"), record);
  EXPECT_EQ(game_output(3), one_start(root(), {}) + one_start(root(), {}) + one_start(root(), {}));
}

// An update stopped after every file was placed but before the record was written: the check
// finds nothing to fetch or remove, and must still record the release and clear the pending
// record, or every later start would check everything again and never offer "Play anyway".
TEST_F(RunTest, ACheckAfterAnInterruptedUpdateThatFindsNothingToDoStillSettlesTheInstall) {
  offer(first_);
  ASSERT_TRUE(run_through());
  game_output(1);  // the game has read its script before the script is taken away
  // second_'s files in place, the first release still recorded, the game not yet runnable.
  for (const auto& [path, content] : first_.files) fs::remove(root() / path);
  for (const auto& [path, content] : second_.files) write_file(root() / path, content);
  fs::remove_all(root() / "Game/Data/Old");
  must(hm_update::Pending::write(second_.release().version, layout_));

  offer(second_);
  LogCapture log;
  ASSERT_TRUE(run_through());
  EXPECT_EQ(flow_lines(log),
            (std::vector<std::string>{
                "the stable channel offers 2026.09.18.2 for macos-arm64",
                "this machine has 2026.09.18.1, missing files its record names, left part way "
                "through an update",
                "0 to fetch (0 bytes), 0 to remove, 7 already right, launcher unchanged",
                "the macos-arm64 release 2026.09.18.2 is already what is installed",
            }));
  expect_installed(second_);
  EXPECT_EQ(game_output(2), one_start(root(), {}) + one_start(root(), {}));

  // The next start is a quick one again.
  LogCapture again;
  ASSERT_TRUE(run_through());
  EXPECT_THAT(flow_lines(again), Contains("this machine has 2026.09.18.2, whole, settled"));
}

// A game that has lost its run permission cannot be started as it stands: the survey does not
// take such an install for whole, so the road brings it to the release (which makes the game
// runnable) instead of failing with "Permission denied" on every start and every "Try again".
TEST_F(RunTest, AGameThatLostItsRunPermissionIsNotWholeAndIsMadeRunnableAgain) {
  offer(first_);
  ASSERT_TRUE(run_through());
  const fs::path game = root() / "Game/hollowmere";
  fs::permissions(game, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);

  const Here here = must(take_stock(layout_, launcher_));
  EXPECT_TRUE(here.whole);
  EXPECT_FALSE(here.runnable);
  EXPECT_FALSE(here.playable());

  LogCapture log;
  ASSERT_TRUE(run_through());
  EXPECT_EQ(flow_lines(log),
            (std::vector<std::string>{
                "the stable channel offers 2026.09.18.1 for macos-arm64",
                "this machine has 2026.09.18.1, whole but for a game that cannot be started, "
                "settled",
                "0 to fetch (0 bytes), 0 to remove, 7 already right, launcher unchanged",
                "the macos-arm64 release 2026.09.18.1 is already what is installed",
            }));
  EXPECT_EQ(fs::status(game).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_TRUE(must(take_stock(layout_, launcher_)).playable());
  EXPECT_EQ(game_output(2), one_start(root(), {}) + one_start(root(), {}));
}

TEST_F(RunTest, AnUnreachableOriginStartsASettledInstallAndFailsWithoutOne) {
  const std::string unreachable =
      "GET /channel/stable/macos-arm64.json after 4 attempts: the server answered with status 503";
  auto unavailable = [&] {
    origin_.script(std::string(kPointer), {Answer::status(503), Answer::status(503),
                                           Answer::status(503), Answer::status(503)});
  };
  offer(first_);

  // No install: the read error and the reason nothing can start; "Try again" once the origin is
  // back installs and starts.
  unavailable();
  {
    LogCapture log;
    auto screen = run();
    ASSERT_FALSE(screen.settle());
    EXPECT_EQ(screen.link_.report(),
              (Report{.installed = std::nullopt,
                      .offered = std::nullopt,
                      .failure = unreachable + ", and this machine has no install to start instead",
                      .playable = false}));
    EXPECT_THAT(flow_lines(log, Level::warn),
                ElementsAre(fmt::format("{} was not reached: {}", origin_.url(), unreachable)));
    EXPECT_THAT(flow_lines(log, Level::err), ElementsAre(*screen.link_.report().failure));
    EXPECT_THAT(log.records(),
                Contains(LogRecord{Level::warn, "hm_update::client",
                                   "GET /channel/stable/macos-arm64.json: the server "
                                   "answered with status 503; trying again in 0.5s"}));
    ASSERT_TRUE(screen.choose(Action::TryAgain));
    EXPECT_TRUE(screen.link_.finished());
    EXPECT_THAT(flow_lines(log), Contains("the player asked for the check to be run again"));
  }
  expect_installed(first_);

  // A whole, settled install starts as it is, with the warning.
  unavailable();
  LogCapture log;
  auto screen = run();
  ASSERT_TRUE(screen.settle());
  EXPECT_TRUE(screen.link_.finished());
  EXPECT_EQ(screen.link_.report(), Report{});
  EXPECT_THAT(flow_lines(log, Level::warn),
              ElementsAre(fmt::format("{} was not reached: {}", origin_.url(), unreachable)));
  EXPECT_THAT(flow_lines(log),
              Contains("no release was offered and the install is whole; starting it"));
  EXPECT_EQ(game_output(2), one_start(root(), {}) + one_start(root(), {}));
}

TEST_F(RunTest, WithoutAReleaseAnInstallLeftPartWayOrMissingFilesIsNotStarted) {
  offer(first_);
  ASSERT_TRUE(run_through());
  origin_.put(std::string(kPointer), "");  // replaced below by a 404
  origin_.script(std::string(kPointer), {Answer::status(404)});

  must(hm_update::Pending::write(first_.release().version, layout_));
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  EXPECT_EQ(screen.link_.report(),
            (Report{.installed = "2026.09.18.1",
                    .offered = std::nullopt,
                    .failure = "the channel points at no release, and the install on this "
                               "machine was left part way through an update",
                    .playable = false}));
}

TEST_F(RunTest, AManifestThatFailsItsChecksIsAFailureUntilItIsMended) {
  ReleaseFiles broken = first_;
  broken.version = "2026.09.18.2";  // served where the first release's manifest belongs
  origin_.put("release/macos-arm64/2026.09.18.1.json", must(broken.release().to_json()));
  offer(first_);
  LogCapture log;
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  const auto failure = screen.link_.report().failure.value_or("");
  EXPECT_THAT(failure, HasSubstr("/release/macos-arm64/2026.09.18.1.json"));
  EXPECT_EQ(screen.link_.report().offered, "2026.09.18.1");
  EXPECT_EQ(game_files(root()), (std::map<std::string, std::string>{}));

  origin_.put("release/macos-arm64/2026.09.18.1.json", must(first_.release().to_json()));
  ASSERT_TRUE(screen.choose(Action::TryAgain));
  EXPECT_TRUE(screen.link_.finished());
  expect_installed(first_);
}

TEST_F(RunTest, PlayAnywayStartsTheInstallAsItStandsOrEndsTheRunWithoutARecord) {
  offer(first_);
  ASSERT_TRUE(run_through());
  // The next release cannot be downloaded: its blobs are not there.
  ReleaseFiles third = second_;
  third.version = "2026.09.18.3";
  third.files["Game/Data/new.pak"] = "not published";
  origin_.put("release/macos-arm64/2026.09.18.3.json", must(third.release().to_json()));
  offer(third);
  {
    LogCapture log;
    auto screen = run({"-x"});
    ASSERT_FALSE(screen.settle());
    EXPECT_TRUE(screen.link_.report().playable);
    EXPECT_EQ(screen.link_.report().installed, "2026.09.18.1");
    ASSERT_TRUE(screen.choose(Action::PlayAnyway));
    EXPECT_TRUE(screen.link_.finished());
    EXPECT_THAT(flow_lines(log),
                Contains("starting the install as it stands, at the player's asking"));
  }
  EXPECT_EQ(game_output(2), one_start(root(), {}) + one_start(root(), {"-x"}));
  EXPECT_EQ(game_files(root()), first_.files);

  // The record gone since the failure: the run ends without Finished and the screen keeps the
  // failure as its outcome.
  LogCapture log;
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  const auto failure = *screen.link_.report().failure;
  fs::remove(root() / "install.json");
  ASSERT_TRUE(screen.choose(Action::PlayAnyway));
  EXPECT_FALSE(screen.link_.finished());
  EXPECT_EQ(screen.link_.exit_status(), ExitStatus::failure(hm_core::Error(failure)));
  EXPECT_THAT(flow_lines(log, Level::err),
              Contains("there is no record of an install on this machine to start"));
}

TEST_F(RunTest, TheScreenClosingEndsAWaitingRunWithoutFinished) {
  origin_.script(std::string(kPointer), {Answer::status(404)});
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  screen.link_ = ScreenLink(Receiver<Message>(), Sender<Action>());  // the window has gone
  screen.join();                                                     // and so has the run
}

// Start-up joins the run's thread once the run has said it is over, so the run says it once,
// before the screen can learn of its end, whichever way it ends.
TEST_F(RunTest, TheRunSaysItIsOverOnceBeforeItsEndWhicheverWayItEnds) {
  offer(first_);
  {
    auto screen = run();
    ASSERT_TRUE(screen.settle());
    EXPECT_TRUE(screen.link_.finished());
    EXPECT_EQ(overs_->exchange(0), 1) << "a start";
  }
  // A release that cannot be downloaded: the run waits for the player.
  ReleaseFiles third = second_;
  third.version = "2026.09.18.3";
  third.files["Game/Data/new.pak"] = "not published";
  origin_.put("release/macos-arm64/2026.09.18.3.json", must(third.release().to_json()));
  offer(third);
  {
    auto screen = run();
    ASSERT_FALSE(screen.settle());
    EXPECT_EQ(overs_->load(), 0) << "waiting for the player";
    ASSERT_TRUE(screen.choose(Action::PlayAnyway));
    EXPECT_TRUE(screen.link_.finished());
    EXPECT_EQ(overs_->exchange(0), 1) << "play anyway";
  }
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  screen.link_ = ScreenLink(Receiver<Message>(), Sender<Action>());  // the window has gone
  screen.join();
  EXPECT_EQ(overs_->load(), 1) << "the screen gone";
}

TEST_F(RunTest, ANewLauncherIsPutInPlaceAndStartedInsteadOfTheGame) {
  offer(first_);
  ASSERT_TRUE(run_through());
  ReleaseFiles next = first_;
  next.version = "2026.09.18.4";
  next.launcher = "launcher executable 2";
  next.bootstrap = "launcher bootstrap archive 2";
  next.publish(origin_);
  origin_.put("release/macos-arm64/2026.09.18.4.json", must(next.release().to_json()));
  offer(next);

  std::vector<std::string> calls;
  swap_.install = [&](const hm_update::InstallLayout& layout, const hm_wire::Release& release,
                      const fs::path& staged) -> hm_core::Result<void> {
    EXPECT_EQ(layout, layout_);
    EXPECT_EQ(read_file(staged), "launcher bootstrap archive 2");
    // The record already names the release the new launcher will find.
    EXPECT_EQ(must(Installed::read(layout_))->version, release.version);
    EXPECT_EQ(static_cast<int>(progress_->phase.load()), 4);
    calls.push_back("install " + release.version.to_string());
    return {};
  };
  swap_.relaunch = [&](const hm_update::InstallLayout&,
                       std::span<const std::string> arguments) -> hm_core::Result<void> {
    calls.push_back("relaunch " + fmt::format("{}", fmt::join(arguments, " ")));
    return {};
  };
  handover_ = {"--channel", "stable", "--", "-x"};
  LogCapture log;
  ASSERT_TRUE(run_through({"-x"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"install 2026.09.18.4",
                                             "relaunch --channel stable --relaunched -- -x"}));
  const auto lines = flow_lines(log);
  EXPECT_THAT(lines, Contains("0 to fetch (0 bytes), 0 to remove, 7 already right, launcher to "
                              "replace"));
  EXPECT_THAT(lines,
              Contains(fmt::format(
                  "replacing this launcher from {}",
                  (root() / ".staging" / Digest::of_bytes(next.bootstrap).to_string()).native())));
  EXPECT_THAT(lines, Contains("the launcher that replaces this one has been started"));
  EXPECT_FALSE(fs::exists(root() / "pending.json"));
  EXPECT_EQ(game_output(1), one_start(root(), {}));  // the game was left to the new launcher

  // Started by that launcher, still out of date: no second replacement.
  relaunched_ = true;
  calls.clear();
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  EXPECT_EQ(*screen.link_.report().failure,
            fmt::format("this launcher was started by one that had just replaced it, and the "
                        "macos-arm64 release 2026.09.18.4 still names a launcher hashing to {} "
                        "while the one running hashes to {}",
                        Digest::of_bytes(next.launcher), Digest::of_bytes(first_.launcher)));
  EXPECT_THAT(calls, IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST_F(RunTest, AGameThatCannotBeStartedIsAFailureAndLosesNothing) {
  offer(first_);
  ASSERT_TRUE(run_through());
  game_output(1);  // the game has had its say
  const auto before = snapshot(root());

  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::function<void()> mend;
    std::string failure;
  };
  const fs::path game = root() / "Game/hollowmere";
  const fs::path logs = root() / "logs";
  const std::string content = first_.files.at("Game/hollowmere");
  const Case cases[] = {
      {"a logs path blocked by a file",
       [&] {
         fs::rename(logs, dir_ / "logs-aside");
         write_file(logs, "in the way");
       },
       [&] {
         fs::remove(logs);
         fs::rename(dir_ / "logs-aside", logs);
       },
       fmt::format("opening {}: Not a directory", (logs / "hollowmere.log").native())},
      {"a game that is no program", [&] { write_file(game, std::string(content.size(), 'x')); },
       [&] { write_file(game, content); },
       fmt::format("starting {}: Exec format error", game.native())},
  };
  for (const Case& c : cases) {
    c.spoil();
    const auto spoiled = snapshot(root());
    auto screen = run();
    ASSERT_FALSE(screen.settle()) << c.name;
    EXPECT_EQ(screen.link_.report().failure, c.failure) << c.name;
    EXPECT_TRUE(screen.link_.report().playable) << c.name;
    EXPECT_EQ(static_cast<int>(progress_->phase.load()), 5) << c.name;
    EXPECT_EQ(snapshot(root()), spoiled) << c.name;
    c.mend();
  }
  EXPECT_EQ(snapshot(root()), before);
}

TEST_F(RunTest, AMissingGameFailsWithItsPathAndThePhaseStaysAtStarting) {
  auto [messages, screen_messages] = make_queue<Message>();
  auto [screen_actions, actions] = make_queue<Action>();
  Flow flow{.link = RunLink(std::move(messages), std::move(actions)),
            .layout = layout_,
            .reader = reader_,
            .progress = progress_};
  auto started = hand_over(flow, must(RelativePath::parse("Game/none")));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            fmt::format("starting {}: No such file or directory", (root() / "Game/none").native()));
  EXPECT_EQ(static_cast<int>(progress_->phase.load()), 5);
}

// A record that cannot be read must not strand the player: the install is taken for one with
// no record, every file is checked against the release, and the record is written anew.
TEST_F(RunTest, AnUnreadableInstallRecordIsReplacedByCheckingEveryFile) {
  offer(first_);
  ASSERT_TRUE(run_through());
  game_output(1);
  const struct {
    const char* name;
    std::string record;
    std::string reason;
  } cases[] = {
      {"empty", "", "expected a value at line 1 column 1"},
      {"garbage", "{\"schema\": 1, \"files\": [nonsense",
       "invalid literal; expected true, false or null at line 1 column 25"},
  };
  int starts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root() / "install.json", c.record);
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(flow_lines(log, Level::warn),
                ElementsAre(fmt::format("reading {}: {}; this install is taken for one with no "
                                        "record, and every file of it is checked",
                                        (root() / "install.json").native(), c.reason)));
    EXPECT_EQ(flow_lines(log),
              (std::vector<std::string>{
                  "the stable channel offers 2026.09.18.1 for macos-arm64",
                  "this machine has no install",
                  "0 to fetch (0 bytes), 0 to remove, 7 already right, launcher unchanged",
                  "the macos-arm64 release 2026.09.18.1 is already what is installed",
              }));
    expect_installed(first_);
    game_output(++starts);
  }
}

// A fault in the install part way through an apply: one file cannot be moved into place.
class FailingMove : public hm_platform::ForwardingFileService {
 public:
  explicit FailingMove(fs::path to)
      : ForwardingFileService(hm_platform::system_files()), to_(std::move(to)) {}
  hm_core::Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (to == to_) return hm_core::fail(hm_core::system_error(EIO));
    return ForwardingFileService::rename(from, to);
  }

 private:
  fs::path to_;
};

// "Play anyway" is offered after a failed update only while the install is still whole: a
// release refused before the first change leaves it so; an apply stopped part way does not.
TEST_F(RunTest, AfterAFailedUpdatePlayAnywayIsOfferedOnlyForAWholeInstall) {
  offer(first_);
  ASSERT_TRUE(run_through());
  game_output(1);
  offer(second_);

  // Refused before anything changed: a file of the player's where the release puts a folder.
  write_file(root() / "Game/Extra", "the player's");
  {
    auto screen = run();
    ASSERT_FALSE(screen.settle());
    EXPECT_EQ(screen.link_.report(),
              (Report{.installed = "2026.09.18.1",
                      .offered = "2026.09.18.2",
                      .failure = fmt::format(
                          "{} is not a folder, yet the release puts {} inside it, and the "
                          "launcher may not remove it",
                          (root() / "Game/Extra").native(),
                          (root() / "Game/Extra/voices-copy.pak").native()),
                      .playable = true}));
    EXPECT_FALSE(fs::exists(root() / "pending.json"));
    ASSERT_TRUE(screen.choose(Action::PlayAnyway));
    EXPECT_TRUE(screen.link_.finished());
  }
  game_output(2);
  auto expected = first_.files;
  expected.emplace("Game/Extra", "the player's");
  EXPECT_EQ(game_files(root()), expected);
  fs::remove(root() / "Game/Extra");

  // Stopped part way: only "Try again", which then finishes the update.
  FailingMove failing(root() / "Game/Data/voices.pak");
  std::optional<hm_platform::ScopedFileService> swap(std::in_place, failing);
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  EXPECT_EQ(screen.link_.report().failure,
            fmt::format("moving {} to {}: Input/output error",
                        (root() / ".staging" / Digest::of_bytes("voices").to_string()).native(),
                        (root() / "Game/Data/voices.pak").native()));
  EXPECT_FALSE(screen.link_.report().playable);
  EXPECT_TRUE(fs::exists(root() / "pending.json"));
  swap.reset();
  ASSERT_TRUE(screen.choose(Action::TryAgain));
  EXPECT_TRUE(screen.link_.finished());
  expect_installed(second_);
}

}  // namespace
}  // namespace hollowmere_launcher

namespace hollowmere_launcher {
namespace {

// ---------------------------------------------------------------------------------------------
// Signed pointers

// A launcher that trusts a key takes a signed pointer only in the order its serials give and
// until it expires; a pointer refused is an origin that answered with what cannot be taken, an
// error in the log, and the install as it stands starts.
class SignedRunTest : public RunTest {
 protected:
  SignedRunTest() {
    reader_ = std::make_shared<hm_update::Reader>(
        origin_.url(), [](std::chrono::milliseconds) {}, hm_update::Reader::kStallWindow,
        hm_wire::Trust({key_.public_key()}));
    for (const auto* files : {&first_, &second_}) {
      const std::string path = fmt::format("release/macos-arm64/{}.json", files->version);
      const std::string text = must(files->release().to_json());
      origin_.put(hm_wire::signature_key(path, Digest::of_bytes(text)),
                  hm_testing::signed_text(hm_testing::statement_of(path, text), {&key_}));
    }
  }

  // Points the channel at `files` with a signature of serial `serial`, expiring at `expires`.
  void offer_signed(const ReleaseFiles& files, std::uint64_t serial,
                    std::string_view expires = "2027-02-01T00:00:00Z") {
    const std::string text = pointer_to(files).to_json();
    origin_.put(std::string(kPointer), text);
    origin_.put(hm_wire::signature_key(kPointer, Digest::of_bytes(text)),
                hm_testing::signed_text(hm_testing::statement_of(kPointer, text, serial, expires),
                                        {&key_}));
  }

  std::optional<std::uint64_t> remembered() {
    return must(hm_update::SerialRecord::read(layout_))
        .highest(origin_.url(), hm_wire::Channel::Stable, hm_core::Platform::MacosArm64);
  }

  // A run that starts the install as it stands because the pointer is refused with `why`.
  void expect_refused_and_started(const std::string& why, int starts) {
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(
        flow_lines(log, Level::err),
        ElementsAre(fmt::format("{} offers a pointer that is refused: {}", origin_.url(), why)));
    EXPECT_THAT(flow_lines(log, Level::warn), IsEmpty());
    EXPECT_THAT(flow_lines(log),
                Contains("no release was offered and the install is whole; starting it"));
    game_output(starts);
  }

  hm_testing::TestKey key_;
};

TEST_F(SignedRunTest, APointerBelowTheHighestSerialTakenOrPastItsExpiryIsRefused) {
  const std::string pointer = "/" + std::string(kPointer);
  offer_signed(first_, 5);
  {
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(flow_lines(log), Contains(fmt::format("{} is signed by key {}, serial 5, until "
                                                      "2027-02-01T00:00:00Z",
                                                      pointer, key_.public_key().id())));
  }
  expect_installed(first_);
  EXPECT_EQ(remembered(), 5u);
  EXPECT_EQ(
      read_file(root() / "signatures.json"),
      fmt::format("{{\n  \"schema\": 1,\n  \"serials\": [\n    {{\n      \"origin\": \"{}\",\n"
                  "      \"channel\": \"stable\",\n      \"platform\": \"macos-arm64\",\n"
                  "      \"serial\": 5\n    }}\n  ]\n}}",
                  origin_.url()));
  game_output(1);

  // The next release signed before it: an older pointer served again.
  offer_signed(second_, 4);
  expect_refused_and_started(
      fmt::format("{} is signed with serial 4, below serial 5 already taken from this origin: "
                  "an older pointer is being served again",
                  pointer),
      2);
  expect_installed(first_);
  EXPECT_EQ(remembered(), 5u);

  // Past its expiry, whatever its serial.
  offer_signed(second_, 6, "2027-01-15T11:59:59Z");
  expect_refused_and_started(fmt::format("{}'s signature expired at 2027-01-15T11:59:59Z", pointer),
                             3);
  EXPECT_EQ(remembered(), 5u);

  // The same serial again is the same pointer read again; a higher one is taken and remembered,
  // and a move back to the older release with a higher serial is taken too.
  offer_signed(first_, 5);
  ASSERT_TRUE(run_through());
  game_output(4);
  offer_signed(second_, 6);
  ASSERT_TRUE(run_through());
  expect_installed(second_);
  EXPECT_EQ(remembered(), 6u);
  game_output(5);
  offer_signed(first_, 7);
  ASSERT_TRUE(run_through());
  expect_installed(first_);
  EXPECT_EQ(remembered(), 7u);
  game_output(6);
}

TEST_F(SignedRunTest, ARefusedPointerWithNothingInstalledFailsWithItsReason) {
  offer_signed(first_, 3, "2027-01-01T00:00:00Z");
  LogCapture log;
  auto screen = run();
  ASSERT_FALSE(screen.settle());
  EXPECT_EQ(screen.link_.report().failure,
            fmt::format("/{}'s signature expired at 2027-01-01T00:00:00Z, and this machine has no "
                        "install to start instead",
                        kPointer));
  EXPECT_FALSE(screen.link_.report().playable);
  // Signed again, "Try again" installs.
  offer_signed(first_, 4);
  ASSERT_TRUE(screen.choose(Action::TryAgain));
  EXPECT_TRUE(screen.link_.finished());
  expect_installed(first_);
  EXPECT_EQ(remembered(), 4u);
}

// The record is the launcher's memory alone: one that cannot be read is a warning and is written
// anew with the next pointer, and one the player deleted starts over, so an older pointer is
// taken then (its expiry bounds how old).
TEST_F(SignedRunTest, AnUnreadableOrDeletedRecordStartsOver) {
  offer_signed(first_, 5);
  ASSERT_TRUE(run_through());
  game_output(1);
  write_file(root() / "signatures.json", "{\"schema\": 1, \"serials\": [");
  {
    LogCapture log;
    ASSERT_TRUE(run_through());
    EXPECT_THAT(
        flow_lines(log, Level::warn),
        ElementsAre(HasSubstr(fmt::format("reading {}: ", (root() / "signatures.json").native()))));
    EXPECT_THAT(flow_lines(log, Level::warn)[0],
                HasSubstr("; it is taken for a record of no pointer, and is written anew with "
                          "the next one taken"));
  }
  EXPECT_EQ(remembered(), 5u);
  game_output(2);

  fs::remove(root() / "signatures.json");
  offer_signed(second_, 2);
  ASSERT_TRUE(run_through());
  expect_installed(second_);
  EXPECT_EQ(remembered(), 2u);
}

}  // namespace
}  // namespace hollowmere_launcher
