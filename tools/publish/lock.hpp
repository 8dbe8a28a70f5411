// A lock on an origin, kept in the origin itself, so that a prune never deletes what a publish
// running beside it counts on. The tools that write an origin (publish, promote, sign) share the
// lock; prune holds it alone. There is no atomic "create if absent" to build on (Swift's S3 layer
// refuses conditional PUTs), so each tool at work writes a lock object of its own and then lists
// the others:
//
//   locks/shared-{32 hex digits}.json      a publish, promote or sign at work
//   locks/exclusive-{32 hex digits}.json   a prune at work
//
// holding {"kind", "command", "host", "pid", "created", "refreshed"}. A tool that finds a fresh
// lock it cannot work beside (a writer: an exclusive one; prune: any other) removes its own and
// stops, or waits and tries again. Two tools that write at the same moment both see the other
// and both stand back; neither goes on while the other may. The holder rewrites its lock every
// sixth of the stale time; a lock whose object was last written longer ago than that time
// (30 minutes) was left by a tool that stopped, and the next tool removes it and says so.
//
// The lock objects are the tools' own: launchers never ask for them, check and prune's deletes
// never touch them, and a cache in front of a bucket keeps none.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store.hpp"

namespace hm_publish {

enum class LockKind { shared, exclusive };

// How long a lock may go without being written again before it counts as left behind.
inline constexpr std::chrono::seconds kLockStale{30 * 60};

// How a tool takes the lock.
struct Locking {
  // How long to wait for a lock others hold before giving up; zero: give up at once.
  std::chrono::seconds wait{0};
  // Shorter only in the tool's test build, so a test sees a killed tool's lock go stale soon.
  std::chrono::seconds stale = kLockStale;
  // Tells a person what the lock did on the way (waiting, a left lock removed); the log's warnings
  // without it.
  std::function<void(const std::string&)> say;
  // Called once the lock is held (the test build pauses there); nothing without it.
  std::function<void(LockKind)> taken;
};

class OriginLock {
 public:
  // Takes the lock of `kind` on the origin of `store` for `command` ("publish", "prune", ...),
  // waiting up to `locking.wait` while others hold it. Fails, with nothing of its own left in
  // the store, naming who holds the lock and since when, or the request that failed.
  static hm_core::Result<OriginLock> take(Store& store, LockKind kind, std::string command,
                                          const Locking& locking);

  OriginLock(OriginLock&&) noexcept;
  OriginLock& operator=(OriginLock&&) = delete;
  // Stops refreshing and removes the lock object; a failure to remove it is a warning (it goes
  // stale in time).
  ~OriginLock();

  // Fails once the lock is no longer safely held: it could not be written again for most of the
  // stale time, or another tool removed it as left behind. The holder stops before its next step
  // that others must not see half done. Safe on any thread.
  hm_core::Result<void> held() const;

  // The lock object's key.
  const std::string& key() const;

  struct State;

 private:
  explicit OriginLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "30 minutes", "1 hour", "90 seconds": a duration as a person reads it.
std::string duration_text(std::chrono::seconds duration);

// Reads "90s", "15m", "2h": a whole number and a unit. Fails naming the text.
hm_core::Result<std::chrono::seconds> parse_duration(std::string_view text);

}  // namespace hm_publish
