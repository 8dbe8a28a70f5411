// The window over a live run, in this test program: a scripted run on its own thread talks to
// the window through the real channels while xdotool plays the player on a real X server
// (Xvfb with openbox).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/log_capture.hpp"
#include "support/x_server.hpp"
#include "window/app.hpp"
#include "window/link.hpp"
#include "window/screen.hpp"

namespace hm_window {
namespace {

using hm_core::log::Level;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::XServer;

const Geometry geometry = LauncherLayout::for_surface(640, 380, 1.0f).geometry();

const Report failure{.installed = "2026.09.17.3",
                     .offered = "2026.09.18.1",
                     .failure = "reading the channel pointer: the connection was refused",
                     .playable = true};

class LiveWindow : public hm_testing::SharedXServerTest {
 protected:
  static void SetUpTestSuite() {
    SharedXServerTest::SetUpTestSuite();
    if (x_->ready()) setenv("DISPLAY", x_->display().c_str(), 1);
  }

  // What the window logged, and the windows the X server has, for a failure that needs them.
  std::string what_was_there() const {
    std::string told = "the log:\n";
    for (const auto& record : seen_.records()) {
      told += "  " + record.target + ": " + record.message + "\n";
    }
    return told + "the window manager: " + x_->run("xprop -root _NET_SUPPORTING_WM_CHECK") +
           "the windows:\n" + x_->run("xwininfo -root -tree");
  }

  // Runs the window on this thread over `script`, which runs on its own thread with the run's
  // ends of the channels, and returns the window's result once both are over.
  hm_core::Result<ExitStatus> run(std::function<void(RunLink&)> script) {
    auto [messages, screen_messages] = make_queue<Message>();
    auto [screen_actions, actions] = make_queue<Action>();
    std::thread thread(
        [&, link = RunLink(std::move(messages), std::move(actions))]() mutable { script(link); });
    auto shown = app::run(
        app::Live{ScreenLink(std::move(screen_messages), std::move(screen_actions)), progress_});
    thread.join();
    return shown;
  }

  // The window, once it is on screen; empty, with the test failed, when it did not come up.
  std::string window() {
    auto found = x_->find_window("Hollowmere");
    if (!found) ADD_FAILURE() << "the window did not come up\n" << what_was_there();
    return found.value_or("");
  }

  // Waits until something brighter than the background is drawn in the box (points), as a
  // player would before clicking there.
  void wait_until_drawn(const std::string& window, float x, float y, float w, float h) {
    if (window.empty()) return;
    for (int i = 0; i < 500; ++i) {
      if (x_->drawn(window, x, y, w, h)) return;
    }
    ADD_FAILURE() << "nothing was drawn at " << x << ", " << y;
  }
  void wait_for_button(const std::string& window, int row) {
    wait_until_drawn(window, geometry.button_x, geometry.row_top[row], 3, geometry.button_height);
  }

  void click(const std::string& window, float x, float y) {
    x_->run("timeout 10 xdotool mousemove --sync --window " + window + " " +
            std::to_string(int(x)) + " " + std::to_string(int(y)) + " click 1");
  }
  void click_button(const std::string& window, int row) {
    wait_for_button(window, row);
    click(window, geometry.button_x + geometry.button_width / 2,
          geometry.row_top[row] + geometry.button_height / 2);
  }
  void escape(const std::string& window) {
    x_->run("timeout 10 xdotool windowactivate --sync " + window + " key --clearmodifiers Escape");
  }

  static std::vector<LogRecord> chosen(const LogCapture& log) {
    std::vector<LogRecord> found;
    for (const auto& record : log.records()) {
      if (record.message.starts_with("chose")) found.push_back(record);
    }
    return found;
  }

  LogCapture seen_;  // the records of every capture in the test: they share one sink
  std::shared_ptr<hm_update::Progress> progress_ = std::make_shared<hm_update::Progress>();
};

TEST_F(LiveWindow, TheButtonsOfAFailureReachTheRunWhichThenFinishes) {
  struct Case {
    int row;
    Action action;
  };
  for (const Case c : {Case{0, Action::TryAgain}, Case{1, Action::PlayAnyway}}) {
    LogCapture log;
    std::optional<Action> received;
    const auto shown = run([&](RunLink& link) {
      link.show(failure);
      const std::string shown_window = window();
      if (shown_window.empty()) return;
      click_button(shown_window, c.row);
      received = link.wait_for_action();
      link.show(Report{.installed = "2026.09.17.3"});
      link.finished();
    });
    ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
    EXPECT_EQ(*shown, ExitStatus::success());
    EXPECT_EQ(received, c.action);
    EXPECT_EQ(chosen(log),
              (std::vector<LogRecord>{{Level::info, "hollowmere_launcher::app",
                                       std::string("chose ") + std::string(text(c.action))}}));
  }
}

// Leaving the window ends the run's wait for the player with nothing.
TEST_F(LiveWindow, EscapeOverAFailureEndsWithTheFailure) {
  std::optional<Action> received = Action::Quit;
  bool waited = false;
  const auto shown = run([&](RunLink& link) {
    link.show(failure);
    const std::string shown_window = window();
    if (shown_window.empty()) return;
    wait_for_button(shown_window, 0);
    escape(shown_window);
    received = link.wait_for_action();
    waited = true;
  });
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(*shown, ExitStatus::failure(hm_core::Error(*failure.failure)));
  EXPECT_TRUE(waited);
  EXPECT_EQ(received, std::nullopt);
}

TEST_F(LiveWindow, TheCloseMarkLeavesAWorkingRunWithoutChoosing) {
  LogCapture log;
  const auto shown = run([&](RunLink& link) {
    progress_->begin(hm_update::Phase::Downloading, 10, 1000);
    link.show(Report{.installed = "2026.09.17.3", .offered = "2026.09.18.1"});
    const std::string shown_window = window();
    if (shown_window.empty()) return;
    const float r = geometry.close_radius;
    wait_until_drawn(shown_window, geometry.close_x - r, geometry.close_y - r, 2 * r, 2 * r);
    // A click the window manager kept for itself (focusing the window) is tried again.
    for (int i = 0; i < 20 && x_->has_window("Hollowmere"); ++i) {
      click(shown_window, geometry.close_x, geometry.close_y);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The run goes on until the window has gone, as a real one would.
    while (link.wait_for_action()) {
    }
  });
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(*shown, ExitStatus::success());
  EXPECT_TRUE(chosen(log).empty());
}

// The run's end wakes the window: with no player at all, the window closes by itself.
TEST_F(LiveWindow, ARunThatEndsWithoutFinishingIsAFailure) {
  const auto shown = run([&](RunLink& link) {
    link.show(Report{.installed = "2026.09.17.3"});
    // Give the window a moment to come up; the outcome holds whether or not it has.
    x_->find_window("Hollowmere", 5);
    RunLink gone = std::move(link);
  });
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(*shown, ExitStatus::failure(
                        hm_core::Error("the update stopped without saying what it had observed")));
}

TEST_F(LiveWindow, FinishedWinsOverAFailureBeforeIt) {
  const auto shown = run([&](RunLink& link) {
    link.show(failure);
    link.finished();
  });
  ASSERT_TRUE(shown.has_value()) << shown.error().to_string();
  EXPECT_EQ(*shown, ExitStatus::success());
}

}  // namespace
}  // namespace hm_window
