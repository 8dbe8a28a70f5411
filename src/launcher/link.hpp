// What passes between the update run (its own thread) and the screen (the main thread): reports
// and the end of the run one way, the player's actions the other, each on an unbounded
// first-in-first-out channel whose closing either side can see. Neither side ever fails because
// the other has gone.
//
//   Channel      Sender / Receiver / make_channel
//   Messages     Report, Finished, Message, Action
//   Run side     RunLink: show, finished, wait_for_action
//   Screen side  ScreenLink: wake, frame, outcome
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "launcher/outcome.hpp"
#include "launcher/state.hpp"
#include "update/progress.hpp"

namespace hollowmere_launcher {

// ---- Channel ------------------------------------------------------------------------------
// One sender and one receiver, both move-only. Dropping or closing a side closes it for good;
// the other side sees that. Values sent before the sender closed are still received.

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  bool sender_open = true;
  bool receiver_open = true;
  // Called under the lock whenever a value arrives or the sender closes, so a receiver that
  // sleeps elsewhere (an event loop) can be woken. Clearing it under the same lock guarantees
  // no call is still running.
  std::function<void()> waker;
};
}  // namespace detail

// Why a receive that does not wait forever came back without a value.
enum class Missing { Empty, Closed };

template <class T>
class Sender {
 public:
  Sender() = default;  // already closed
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value` and returns true; returns false, dropping it, when the receiver has gone.
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_open) return false;
      core_->queue.push_back(std::move(value));
      if (core_->waker) core_->waker();
    }
    core_->ready.notify_one();
    return true;
  }

  // Closes this side; the receiver gets what was queued and then sees the channel closed.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_open = false;
      if (core_->waker) core_->waker();
    }
    core_->ready.notify_all();
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // already closed
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next value; nothing once the sender has closed and the queue is empty.
  std::optional<T> receive() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || !core_->sender_open; });
    return take(lock);
  }

  // The next value if one is waiting, without blocking.
  std::expected<T, Missing> try_receive() {
    if (!core_) return std::unexpected(Missing::Closed);
    std::unique_lock lock(core_->mutex);
    return take_or_missing(lock);
  }

  // Waits at most `timeout` for the next value.
  template <class Rep, class Period>
  std::expected<T, Missing> receive_for(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(Missing::Closed);
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout,
                          [&] { return !core_->queue.empty() || !core_->sender_open; });
    return take_or_missing(lock);
  }

  // Has `waker` called on the sender's thread after every send and when the sender closes;
  // an empty one stops the calls. Once this returns, the previous waker is no longer running.
  // `waker` must not touch the channel.
  void set_waker(std::function<void()> waker) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->waker = std::move(waker);
  }

  // Closes this side and drops whatever was queued; later sends fail.
  void close() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_open = false;
      core_->queue.clear();
      core_->waker = nullptr;
    }
    core_.reset();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }
  std::expected<T, Missing> take_or_missing(std::unique_lock<std::mutex>& lock) {
    if (auto value = take(lock)) return std::move(*value);
    return std::unexpected(core_->sender_open ? Missing::Empty : Missing::Closed);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new open channel: its sending and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// ---- Messages -----------------------------------------------------------------------------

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

// Screen to run: what the player chose.
enum class Action : std::uint8_t {
  TryAgain = 0,    // run the whole check again
  PlayAnyway = 1,  // start the install as it stands
  Quit = 2,        // the player closed the launcher; the screen never sends it
};

// "Try again", "Play anyway", "Quit": the button labels and the names in log lines.
std::string_view text(Action action);

// ---- Run side -----------------------------------------------------------------------------

// The run's ends of both channels. Lives on the run's thread; dropping it closes both.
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

// ---- Screen side --------------------------------------------------------------------------

// The LauncherState of one frame: texts and playable from the report, counters from the
// progress snapshot, the stage from its phase and the report's failure.
LauncherState frame_state(const Report& report, const hm_update::ProgressSnapshot& progress,
                          double rate, float elapsed);

// The screen's ends of both channels and what it has learnt from the run. Main thread only.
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
  LauncherState frame(const hm_update::Progress& progress, RateMeter::Clock::time_point now,
                      float elapsed);

  const Report& report() const { return report_; }
  bool finished() const { return finished_; }
  bool gone() const { return gone_; }
  bool ended() const { return finished_ || gone_; }

  // What the screen hands to finish once its event loop has ended.
  Outcome outcome() const;

 private:
  Receiver<Message> messages_;
  Sender<Action> actions_;
  Report report_;  // absent texts, not playable, until the first Report
  RateMeter rate_;
  bool finished_ = false;
  bool gone_ = false;
};

}  // namespace hollowmere_launcher
