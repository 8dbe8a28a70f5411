// Sections: the run side (reports, the end, waiting for the player), then the screen side
// (actions' texts, the frame's state, ScreenLink, its exit status).
#include "window/link.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace hm_window {
namespace {

using namespace std::chrono_literals;
using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;

// A report with every field set, so a test that loses one of them on the way sees a difference.
Report failed_report() {
  return {.installed = "2026.09.17.3",
          .offered = "2026.09.18.1",
          .failure = "reading the channel pointer: the connection was reset",
          .playable = true};
}

// ---------------------------------------------------------------------------------------------
// Run side

TEST(RunLink, SendsReportsAndTheEndInOrder) {
  auto [message_tx, message_rx] = make_queue<Message>();
  auto [action_tx, action_rx] = make_queue<Action>();
  LogCapture log;
  {
    // The inner scope destroys the RunLink, and with it the message sender. That is why the third
    // receive below yields Closed and not merely an empty queue.
    RunLink run(std::move(message_tx), std::move(action_rx));
    run.show(failed_report());
    run.finished();
  }
  EXPECT_EQ(message_rx.try_receive(), Message(failed_report()));
  EXPECT_EQ(message_rx.try_receive(), Message(Finished{}));
  EXPECT_EQ(message_rx.try_receive(), std::unexpected(Missing::Closed));
  EXPECT_TRUE(log.records().empty());
}

TEST(RunLink, CarriesOnWithOnlyALogLineWhenTheWindowHasGone) {
  auto [message_tx, message_rx] = make_queue<Message>();
  auto [action_tx, action_rx] = make_queue<Action>();
  // Closing the receiving end stands for the window going away, and makes both sends below fail.
  message_rx.close();
  LogCapture log;
  RunLink run(std::move(message_tx), std::move(action_rx));
  run.show(failed_report());
  run.finished();
  // Compared as a whole list: one line for each failed send, both at info level, and nothing else
  // logged.
  const std::vector<LogRecord> expected{
      {Level::info, "hollowmere_launcher::flow",
       "there is no window to report to; the run is being followed in this log"},
      {Level::info, "hollowmere_launcher::flow", "the run finished after the window had gone"},
  };
  EXPECT_EQ(log.records(), expected);
}

TEST(RunLink, WaitingForThePlayerEndsWithNothingWhenTheScreenCloses) {
  auto [message_tx, message_rx] = make_queue<Message>();
  auto [action_tx, action_rx] = make_queue<Action>();
  RunLink run(std::move(message_tx), std::move(action_rx));
  // Actions sent while nobody waits are kept for the next wait.
  action_tx.send(Action::PlayAnyway);
  EXPECT_EQ(run.wait_for_action(), Action::PlayAnyway);
  // The thread owns the only action sender, so the queue closes when the thread ends. The sleep
  // gives the main thread time to be blocked in wait_for_action before the action arrives.
  std::jthread screen([tx = std::move(action_tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(Action::TryAgain);
  });
  EXPECT_EQ(run.wait_for_action(), Action::TryAgain);
  // Joined first, so the sender is gone and the last wait meets a closed, empty queue.
  screen.join();
  EXPECT_EQ(run.wait_for_action(), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Screen side

TEST(ActionText, NamesEachAction) {
  EXPECT_EQ(text(Action::TryAgain), "Try again");
  EXPECT_EQ(text(Action::PlayAnyway), "Play anyway");
  EXPECT_EQ(text(Action::Quit), "Quit");
  // Pins the number as well as the text, so an enumerator inserted before this one fails here.
  EXPECT_EQ(static_cast<int>(Action::PlayAnyway), 1);
}

TEST(FrameState, TakesTextsFromTheReportAndCountersFromTheProgress) {
  // Each counter has a different value, so two swapped fields would show up in the comparison.
  const hm_update::ProgressSnapshot progress{
      .files_done = 3, .files_total = 9, .bytes_done = 400, .bytes_total = 1200, .phase = 1};
  const LauncherState expected{.installed = "2026.09.17.3",
                               .offered = "2026.09.18.1",
                               .failure = "reading the channel pointer: the connection was reset",
                               .files_done = 3,
                               .files_total = 9,
                               .bytes_done = 400,
                               .bytes_total = 1200,
                               .rate = 12.5,
                               .elapsed = 2.5f,
                               .playable = true,
                               .stage = Stage::Failed};
  EXPECT_EQ(frame_state(failed_report(), progress, 12.5, 2.5f), expected);

  // Same progress, phase 1, but without the failure: the stage now follows the phase, whereas
  // above the failure overrode it and gave Failed.
  Report working = failed_report();
  working.failure.reset();
  EXPECT_EQ(frame_state(working, progress, 0, 0).stage, Stage::Downloading);
  // Phase 9 stands for a number that matches no known phase; it is shown as Checking.
  EXPECT_EQ(frame_state(Report{}, {.phase = 9}, 0, 0).stage, Stage::Checking);
}

// The test plays the run: it holds the message sender and the action receiver, while screen_ holds
// the opposite ends. screen_ is optional because ScreenLink has no default constructor and its
// queue ends exist only once the constructor body has made them.
class ScreenLinkTest : public ::testing::Test {
 protected:
  ScreenLinkTest() {
    auto [message_tx, message_rx] = make_queue<Message>();
    auto [action_tx, action_rx] = make_queue<Action>();
    messages_ = std::move(message_tx);
    actions_ = std::move(action_rx);
    screen_.emplace(std::move(message_rx), std::move(action_tx));
  }

  Sender<Message> messages_;
  Receiver<Action> actions_;
  std::optional<ScreenLink> screen_;
};

TEST_F(ScreenLinkTest, StartsWithNoReportAndShowsChecking) {
  // The queue is empty but still open, so wake stops reading without marking the run as gone.
  EXPECT_FALSE(screen_->wake());
  EXPECT_EQ(screen_->report(), Report{});
  hm_update::Progress progress;
  EXPECT_EQ(screen_->frame(progress, RateMeter::Clock::now(), 0).stage, Stage::Checking);
}

TEST_F(ScreenLinkTest, TheLastReportWinsAndFinishedEndsTheLoop) {
  Report first{.installed = "2026.09.17.3"};
  Report second{.installed = "2026.09.17.3", .offered = "2026.09.18.1"};
  messages_.send(first);
  messages_.send(second);
  // Both reports are already waiting, so a single wake takes them in order and the second replaces
  // the first.
  EXPECT_FALSE(screen_->wake());
  EXPECT_EQ(screen_->report(), second);
  messages_.send(Finished{});
  messages_.send(first);  // nothing after Finished counts
  // The loop in wake stops as soon as Finished is read, so the late report stays in the queue and
  // `second` is kept.
  EXPECT_TRUE(screen_->wake());
  EXPECT_TRUE(screen_->finished());
  EXPECT_EQ(screen_->report(), second);
}

TEST_F(ScreenLinkTest, AChosenActionReachesTheRun) {
  LogCapture log;
  screen_->wake(Action::TryAgain);
  // Received directly from the run's end, with no wait, because wake sends before it returns.
  EXPECT_EQ(actions_.try_receive(), Action::TryAgain);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(ScreenLinkTest, AnActionChosenAfterTheRunHasEndedIsLoggedAndDropped) {
  // Closing the action end makes the send fail and be logged; closing the message end makes wake
  // return true.
  actions_.close();
  messages_.close();
  LogCapture log;
  EXPECT_TRUE(screen_->wake(Action::TryAgain));
  // The run is already known to be gone, so no messages are read, but the choice is still tried
  // and logged.
  EXPECT_TRUE(screen_->wake(Action::PlayAnyway));
  const std::vector<LogRecord> expected{
      {Level::info, "hollowmere_launcher::link", "Try again was chosen after the run had ended"},
      {Level::info, "hollowmere_launcher::link", "Play anyway was chosen after the run had ended"},
  };
  EXPECT_EQ(log.records(), expected);
}

TEST_F(ScreenLinkTest, FramesSmoothTheRateAcrossWakeUps) {
  hm_update::Progress progress;
  progress.begin(hm_update::Phase::Downloading, 10, 10'000'000);
  // Frames are given made-up times one second apart, so the expected rate does not depend on how
  // fast the test runs.
  const auto start = RateMeter::Clock::now();
  progress.bytes_done = 1'000'000;
  // The first frame has no earlier one to measure from, so the rate is 0 although 1,000,000 bytes
  // are done.
  EXPECT_EQ(screen_->frame(progress, start, 0).rate, 0.0);
  progress.bytes_done = 3'000'000;
  const LauncherState state = screen_->frame(progress, start + 1s, 1);
  // 2,000,000 bytes arrived in one second, yet the expected rate is about 49% of that, since the
  // meter moves only part of the way from 0 towards each new measurement.
  EXPECT_NEAR(state.rate, 973'166, 1);
  EXPECT_EQ(state.stage, Stage::Downloading);
  EXPECT_EQ(state.bytes_done, 3'000'000u);
}

TEST(ScreenOutcome, FollowsWhatTheRunSaidLast) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool run_gone;  // the run dropped its end
    ExitStatus outcome;
  };
  const Report failed = failed_report();
  const Report working{.installed = "2026.09.17.3"};
  // Covers each branch of exit_status and their precedence. "finished after a failure" sets all
  // three conditions at once and still expects success; the third and fourth rows differ only in
  // whether the run has gone, and expect the same failure. The last row has neither an end nor a
  // failure, as when the player closes the window during the work.
  const Case cases[] = {
      {"finished", {working, Finished{}}, false, ExitStatus::success()},
      {"finished after a failure", {failed, Finished{}}, true, ExitStatus::success()},
      {"failure shown", {failed}, false, ExitStatus::failure(hm_core::Error(*failed.failure))},
      {"failure shown, then the run went",
       {failed},
       true,
       ExitStatus::failure(hm_core::Error(*failed.failure))},
      {"run went without a word",
       {working},
       true,
       ExitStatus::failure(
           hm_core::Error("the update stopped without saying what it had observed"))},
      {"closed while working", {working}, false, ExitStatus::success()},
  };
  for (const Case& c : cases) {
    auto [message_tx, message_rx] = make_queue<Message>();
    auto [action_tx, action_rx] = make_queue<Action>();
    ScreenLink screen(std::move(message_rx), std::move(action_tx));
    for (const Message& m : c.messages) message_tx.send(m);
    // Otherwise the sender lives until the end of this pass, so wake finds an empty but open
    // queue.
    if (c.run_gone) message_tx.close();
    screen.wake();
    // The row's name is printed on a mismatch, since the line number is the same for each row.
    EXPECT_EQ(screen.exit_status(), c.outcome) << c.name;
  }
}

TEST(ScreenOutcome, AReportFromTheStartUpWaitIsTheFirstReport) {
  auto [message_tx, message_rx] = make_queue<Message>();
  auto [action_tx, action_rx] = make_queue<Action>();
  ScreenLink screen(std::move(message_rx), std::move(action_tx), failed_report());
  // Checked before wake, to show that the report came from the constructor and not the queue.
  EXPECT_EQ(screen.report(), failed_report());
  EXPECT_FALSE(screen.wake());
  // The report passed in at construction counts for the exit status just like one received later.
  EXPECT_EQ(screen.exit_status(), ExitStatus::failure(hm_core::Error(*failed_report().failure)));
}

}  // namespace
}  // namespace hm_window
