// What passes between the update run (its own thread) and the screen (the main thread): reports
// and the end of the run one way, the player's actions the other, each on an unbounded
// first-in-first-out queue whose closing either side can see. Neither side ever fails because
// the other has gone.
//
//   Messages     Report, Finished, Message (Action and the queue have their own headers)
//   Run side     RunLink: show, finished, wait_for_action
//   Screen side  ScreenLink: wake, frame, exit_status
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "update/progress.hpp"
#include "window/action.hpp"
#include "window/exit_status.hpp"
#include "window/queue.hpp"
#include "window/stage.hpp"

namespace hm_window {

// ---------------------------------------------------------------------------------------------
// Messages

// What the run tells the screen about the install and the release.
struct Report {
  std::optional<std::string> installed;  // the installed version; none without an install record
  std::optional<std::string> offered;    // the channel's version; none when unread or unnamed
  std::optional<std::string> failure;    // the joined error chain, while the run waits
  bool playable = false;                 // the install as it stands can be started

  friend bool operator==(const Report&, const Report&) = default;
};

// The run is over and nothing more will come: the game or a newer launcher has been started.
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};

// Run to screen: a Report replaces the screen's whole report.
using Message = std::variant<Report, Finished>;

// ---------------------------------------------------------------------------------------------
// Run side

// The run's ends of both queues. Lives on the run's thread; dropping it closes both.
class RunLink {
 public:
  RunLink(Sender<Message> messages, Receiver<Action> actions)
      : messages_(std::move(messages)), actions_(std::move(actions)) {}

  // Sends a copy of `report`. With the window gone this is only noted in the log.
  void show(const Report& report);
  // Sends Finished. With the window gone this is only noted in the log.
  void finished();
  // Waits for the player's next action; nothing when the screen has closed its end.
  std::optional<Action> wait_for_action() { return actions_.receive(); }

 private:
  Sender<Message> messages_;
  Receiver<Action> actions_;
};

// ---------------------------------------------------------------------------------------------
// Screen side

// The LauncherState of one frame: texts and playable from the report, counters from the
// progress snapshot, the stage from its phase and the report's failure.
LauncherState frame_state(const Report& report, const hm_update::ProgressSnapshot& progress,
                          double rate, float elapsed);

// The screen's ends of both queues and what it has learnt from the run. Main thread only.
class ScreenLink {
 public:
  // `first` is a report that arrived before the screen existed (the start-up wait).
  ScreenLink(Receiver<Message> messages, Sender<Action> actions,
             std::optional<Report> first = std::nullopt);

  // One wake-up of the event loop: sends `chosen` if the player chose something since the last
  // one, then takes every waiting message without blocking. Returns whether the event loop
  // should end (the run finished or is gone).
  bool wake(std::optional<Action> chosen = std::nullopt);

  // Has `waker` called from the run's thread whenever a message arrives or the run's end closes,
  // so an event loop sleeping until its next tick can be woken; empty stops it (see set_waker).
  void wake_with(std::function<void()> waker) { messages_.set_waker(std::move(waker)); }

  // The state of one frame: snapshots `progress`, moves the rate on, stamps `elapsed`.
  // What the first frame is likely to show: the last report beside `progress` as it stands, at
  // no rate and no time passed. Changes nothing.
  LauncherState preview(const hm_update::Progress& progress) const;
  LauncherState frame(const hm_update::Progress& progress, RateMeter::Clock::time_point now,
                      float elapsed);

  const Report& report() const { return report_; }
  bool finished() const { return finished_; }
  bool gone() const { return gone_; }
  bool ended() const { return finished_ || gone_; }

  // What the screen hands to finish once its event loop has ended.
  ExitStatus exit_status() const;

 private:
  Receiver<Message> messages_;
  Sender<Action> actions_;
  Report report_;  // absent texts, not playable, until the first Report
  RateMeter rate_;
  bool finished_ = false;
  bool gone_ = false;
};

}  // namespace hm_window
