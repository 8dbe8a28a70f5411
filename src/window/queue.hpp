// An unbounded first-in-first-out queue between two threads, whose closing either side can
// see: `make_queue` gives a `Sender` and a `Receiver`, both move-only. Dropping or closing a
// side closes it for good; values sent before the sender closed are still received. Sends and
// receives never fail because the other side has gone: they say so instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace hm_window {

namespace detail {
template <class T>
struct QueueCore {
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
  explicit Sender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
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

  // Closes this side; the receiver gets what was queued and then sees the queue closed.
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
  std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // already closed
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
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
  // `waker` must not touch the queue.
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

  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A new open queue: its sending and its receiving end.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto core = std::make_shared<detail::QueueCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace hm_window
