// Sections: durations; the lock object (its key and its text); who holds a lock, for messages;
// looking at the other locks; taking, keeping and releasing the lock.
#include "lock.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "platform/this_process.hpp"
#include "wire/timestamp.hpp"

namespace hm_publish {
namespace {

using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using namespace std::chrono_literals;

// The log target that the warnings in this file are written under.
constexpr std::string_view kTarget = "hm_publish::lock";
// The slash is part of the prefix: kind_of cuts off exactly this many characters, and take puts it
// straight in front of the kind.
constexpr std::string_view kFolder = "locks/";

// Whole seconds since the epoch, the unit in which in_the_way compares a stored object's modified
// time with the stale time.
std::int64_t now_seconds() {
  return hm_wire::Timestamp::now().seconds().time_since_epoch().count();
}

std::string now_text() {
  return hm_wire::Timestamp(hm_wire::Timestamp::now().seconds()).to_string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Durations

std::string duration_text(std::chrono::seconds duration) {
  const auto n = duration.count();
  auto plural = [](long long count, std::string_view unit) {
    return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
  };
  // Zero divides evenly by everything, so without the first test it would read "0 hours"; it falls
  // through to "0 seconds" instead.
  if (n != 0 && n % 3600 == 0) return plural(n / 3600, "hour");
  if (n != 0 && n % 60 == 0) return plural(n / 60, "minute");
  return plural(n, "second");
}

// Splits off the last character as the unit and needs everything before it to be one whole number,
// so "1.5h" and "5 m" are refused for what is left after the 5 or the 1.
Result<std::chrono::seconds> parse_duration(std::string_view text) {
  auto refuse = [&] {
    return fail(
        fmt::format("{} is no duration: give a whole number with s, m or h, as 90s, 15m "
                    "or 2h",
                    hm_core::quoted(text)));
  };
  // At least one digit and a unit; this also keeps back() off an empty text.
  if (text.size() < 2) return refuse();
  const char unit = text.back();
  const std::string_view digits = text.substr(0, text.size() - 1);
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars stops at the first character that is no digit without calling it an error, so the
  // end is compared too. The upper bound keeps the multiplications below in range: 1,000,000 hours
  // is 3,600,000,000 seconds.
  if (error != std::errc() || end != digits.data() + digits.size() || count < 0 ||
      count > 1'000'000) {
    return refuse();
  }
  switch (unit) {
    case 's':
      return std::chrono::seconds(count);
    case 'm':
      return std::chrono::seconds(count * 60);
    case 'h':
      return std::chrono::seconds(count * 3600);
    default:
      return refuse();
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// The lock object

std::string_view kind_text(LockKind kind) {
  return kind == LockKind::shared ? "shared" : "exclusive";
}

// The kind a lock's key names; nullopt for anything else under locks/ (a temporary file).
std::optional<LockKind> kind_of(std::string_view key) {
  // A key that passes both tests is long enough for both cuts below, since the prefix and the
  // suffix cannot overlap.
  if (!key.starts_with(kFolder) || !key.ends_with(".json")) return std::nullopt;
  key.remove_prefix(kFolder.size());
  key.remove_suffix(5);
  const std::size_t dash = key.find('-');
  // Exactly 32 lower-case hex digits must follow the first dash, the form random_id makes. A key
  // that fails here is ignored by in_the_way: it neither blocks a tool nor gets removed.
  if (dash == std::string_view::npos || key.size() - dash - 1 != 32 ||
      !std::ranges::all_of(key.substr(dash + 1), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return std::nullopt;
  }
  const std::string_view kind = key.substr(0, dash);
  if (kind == "shared") return LockKind::shared;
  if (kind == "exclusive") return LockKind::exclusive;
  return std::nullopt;
}

// Turns 16 random bytes into 32 hex digits, so that tools at work side by side get keys of their
// own without asking each other.
Result<std::string> random_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("no random bytes for the lock's name: OpenSSL's generator failed");
  }
  std::string id;
  // Two digits for each byte, with a leading zero where needed (10 gives "0a"); otherwise the id
  // could be shorter than kind_of accepts.
  for (const unsigned char byte : bytes) id += fmt::format("{:02x}", byte);
  return id;
}

}  // namespace

// What the holder's thread and the refresher share. The store is only referred to, so it must
// outlive the lock, whose destructor still uses it. The key and the created time are set before
// the refresher starts and do not change afterwards, so they are read without the mutex.
struct OriginLock::State {
  Store& store;
  LockKind kind;
  std::string command;
  Locking locking;
  std::string key;
  std::string created;
  std::string host = hm_platform::host_name();
  int pid = hm_platform::process_id();

  // Guards stopping, removed_by_other and lost while the refresher runs.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  bool removed_by_other = false;
  // Set once by keep_fresh and not cleared again, so held() keeps failing with the first reason.
  std::optional<Error> lost;
  // keep_fresh watches `stopping`, not the jthread's own stop token, so the destructor of
  // OriginLock has to set that flag before it joins.
  std::jthread refresher;

  State(Store& s, LockKind k, std::string c, Locking l)
      : store(s), kind(k), command(std::move(c)), locking(std::move(l)) {}

  // Only `refreshed` differs from one writing to the next. Both times are for people to read:
  // whether a lock is stale is judged by the store's modified time, not by this text.
  std::string text(const std::string& refreshed) const {
    nlohmann::ordered_json json;
    json["kind"] = kind_text(kind);
    json["command"] = command;
    json["host"] = host;
    json["pid"] = pid;
    json["created"] = created;
    json["refreshed"] = refreshed;
    return json.dump(2) + "\n";
  }

  Result<void> write() { return store.put_text(key, text(now_text())); }

  // Used while taking and releasing the lock. The refresher writes to the log directly, so the
  // callback is not called from its thread.
  void say(const std::string& text) const {
    if (locking.say) {
      locking.say(text);
    } else {
      hm_core::log::warn(kTarget, "{}", text);
    }
  }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Who holds a lock

struct Holder {
  std::string who;    // "prune on {host} (process {pid})", or "a tool" when the lock cannot be read
  std::string since;  // its created time, or empty
};

// Reads the lock's JSON for a message only, so no failure is passed on: a lock that is gone,
// unreadable or not a JSON object still gives "a tool".
Holder holder_of(const Store& store, const std::string& key) {
  Holder holder{"a tool", ""};
  auto text = store.read(key);
  if (!text || !*text) return holder;
  // The last argument turns exceptions off; broken JSON comes back as a discarded value.
  const auto json = nlohmann::json::parse(**text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return holder;
  // Takes text or a whole number, since pid is written as a number and the other fields as text;
  // anything else counts as empty.
  auto field = [&](const char* name) -> std::string {
    const auto it = json.find(name);
    if (it == json.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return "";
  };
  const std::string command = field("command");
  const std::string host = field("host");
  const std::string pid = field("pid");
  // The holder is named only when all three parts are there; the created time is filled in
  // regardless.
  if (!command.empty() && !host.empty() && !pid.empty()) {
    holder.who = fmt::format("{} on {} (process {})", command, host, pid);
  }
  holder.since = field("created");
  return holder;
}

// "prune on host (process 12) holds the origin's lock {name} since {time}", and how many more.
std::string holders_text(const Store& store, const std::vector<StoredObject>& locks) {
  const Holder first = holder_of(store, locks.front().key);
  std::string text =
      fmt::format("{} holds the origin's lock {}", first.who, store.name(locks.front().key));
  if (!first.since.empty()) text += fmt::format(" since {}", first.since);
  if (locks.size() > 1) text += fmt::format(" (and {} more)", locks.size() - 1);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The other locks

// The fresh locks of others that `state`'s kind cannot work beside, oldest first. Stale locks on
// the way are removed, and said so.
Result<std::vector<StoredObject>> in_the_way(OriginLock::State& state) {
  auto listed = state.store.list(kFolder);
  if (!listed) return fail(std::move(listed.error()));
  const std::int64_t now = now_seconds();
  std::vector<StoredObject> found;
  for (auto& object : *listed) {
    const auto kind = kind_of(object.key);
    // The tool's own lock is skipped by its key, so one that take could not remove does not block
    // the tool that wrote it.
    if (!kind || object.key == state.key) continue;
    // A store that gives no time leaves the lock fresh: only a lock known to be old is removed.
    if (object.modified != 0 && object.modified <= now - state.locking.stale.count()) {
      // Read before the removal, because afterwards there is no text left to name the holder from.
      const Holder holder = holder_of(state.store, object.key);
      auto removed = state.store.remove(object.key);
      if (removed) {
        state.say(fmt::format(
            "removed {}, the lock of {}, not written for more than {}: it was "
            "left by a tool that stopped",
            state.store.name(object.key), holder.who, duration_text(state.locking.stale)));
      } else {
        state.say(fmt::format("{} is left behind by {} and could not be removed: {}",
                              state.store.name(object.key), holder.who,
                              removed.error().to_string()));
      }
      // A stale lock does not block even when it could not be removed.
      continue;
    }
    // Tested after the stale check, so a shared tool also clears away stale shared locks.
    if (state.kind == LockKind::shared && *kind == LockKind::shared) continue;
    found.push_back(std::move(object));
  }
  // The key breaks ties between equal times, which keeps the order steady; locks without a time
  // (0) come first.
  std::ranges::sort(found, [](const StoredObject& a, const StoredObject& b) {
    return std::tie(a.modified, a.key) < std::tie(b.modified, b.key);
  });
  return found;
}

// Why the tool did not start, naming who is in the way.
Error blocked(const OriginLock::State& state, const std::vector<StoredObject>& others) {
  const std::string why = state.kind == LockKind::shared
                              ? "and nothing is written to an origin while a prune deletes from it"
                              : "and prune deletes nothing while another tool may be writing to "
                                "the origin";
  const std::string advice =
      state.locking.wait.count() == 0
          ? std::string(
                "run it again once that is done, or give --wait-lock DURATION to wait "
                "for it")
          : fmt::format("waited {} for it", duration_text(state.locking.wait));
  return Error(
      fmt::format("{} did not start: {}, {}; {} (a lock not written again for {} "
                  "counts as left behind)",
                  state.command, holders_text(state.store, others), why, advice,
                  duration_text(state.locking.stale)));
}

// ---------------------------------------------------------------------------------------------
// Taking, keeping and releasing

// Writes the lock again every sixth of the stale time until told to stop; gives the lock up as
// lost when another tool removed it, or when it went unwritten for most of the stale time.
void keep_fresh(OriginLock::State& state) {
  const auto stale = std::chrono::duration_cast<std::chrono::milliseconds>(state.locking.stale);
  // A stale time of 1800 seconds gives a rewrite every 300 seconds, one of 2 seconds every 333 ms.
  // The floor of 100 ms keeps a very short stale time from turning this into a busy loop.
  const auto every = std::max<std::chrono::milliseconds>(stale / 6, 100ms);
  auto last_written = std::chrono::steady_clock::now();
  std::unique_lock guard(state.mutex);
  // Returns false when the interval has passed, which is the time to write again, and true as soon
  // as `stopping` is set, which ends the thread without waiting out the interval.
  while (!state.wake.wait_for(guard, every, [&] { return state.stopping; })) {
    // A lost lock is not written again, as others may already have gone ahead without it; the
    // thread just waits to be stopped.
    if (state.lost) continue;
    // The requests run without the mutex, so held() does not have to wait for a slow store.
    guard.unlock();
    std::optional<Error> failure;
    bool removed = false;
    // Looked for first, because writing alone would quietly put back a lock that another tool had
    // removed.
    if (auto there = state.store.stat(state.key); !there) {
      failure = std::move(there.error());
    } else if (!*there) {
      removed = true;
    } else if (auto written = state.write(); !written) {
      failure = std::move(written.error());
    }
    guard.lock();
    const auto now = std::chrono::steady_clock::now();
    if (removed) {
      state.removed_by_other = true;
      state.lost = Error(fmt::format(
          "the origin's lock {} was removed by another tool, which took it for left behind; {} "
          "stopped",
          state.store.name(state.key), state.command));
    } else if (!failure) {
      last_written = now;
    } else if (now - last_written >= stale - every) {
      // Given up one interval before others may call it stale: with 1800 and 300 seconds, failures
      // are only warnings until 1500 seconds have passed since the last good write.
      state.lost = std::move(*failure).context(fmt::format(
          "the origin's lock {} could not be written again for {}, and another tool would "
          "soon take it for left behind; {} stopped",
          state.store.name(state.key),
          duration_text(std::chrono::duration_cast<std::chrono::seconds>(now - last_written)),
          state.command));
    } else {
      hm_core::log::warn(kTarget, "{} could not be written again, and is tried again: {}",
                         state.store.name(state.key), failure->to_string());
    }
  }
}

}  // namespace

// Writes its own lock, looks at the others, and either keeps it or removes it and waits. Each
// round uses the same key and created time.
Result<OriginLock> OriginLock::take(Store& store, LockKind kind, std::string command,
                                    const Locking& locking) {
  auto id = random_id();
  if (!id) return fail(std::move(id.error()));
  auto state = std::make_unique<State>(store, kind, std::move(command), locking);
  state->key = fmt::format("{}{}-{}.json", kFolder, kind_text(kind), *id);
  state->created = now_text();
  // Fixed once, so rounds that write the lock and stand back again do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + locking.wait;
  std::minstd_rand jitter(std::random_device{}());
  bool said_waiting = false;
  for (;;) {
    if (auto written = state->write(); !written) return fail(std::move(written.error()));
    // Listed after writing: of two tools writing at once, at least one sees the other.
    auto others = in_the_way(*state);
    if (others && others->empty()) break;
    // Removed before waiting or failing, also when the listing failed, so a tool that is not
    // working does not hold up others.
    if (auto removed = store.remove(state->key); !removed) {
      hm_core::log::warn(kTarget,
                         "{} could not be removed, and counts as left behind once {} "
                         "have passed: {}",
                         store.name(state->key), duration_text(locking.stale),
                         removed.error().to_string());
    }
    if (!others) return fail(std::move(others.error()));
    // Waiting only looks: the lock is written again once the way is clear.
    while (!others->empty()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      // With a wait of zero this holds on the first pass, so the tool fails without sleeping.
      if (left <= 0s) return fail(blocked(*state, *others));
      if (!said_waiting) {
        said_waiting = true;
        state->say(fmt::format("waiting up to {}: {}", duration_text(locking.wait),
                               holders_text(store, *others)));
      }
      // Between 1000 and 1999 ms, at random, so two tools that stood back from each other are
      // unlikely to meet again at the same moment.
      const auto pause = std::chrono::milliseconds(1000 + jitter() % 1000);
      // The cast cuts off part of a millisecond and the added one makes up for it, so the last
      // sleep reaches the deadline: 250.4 ms left gives 251 ms. The store is looked at once more
      // after that sleep.
      hm_platform::sleep_for(
          std::min(pause, std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms));
      others = in_the_way(*state);
      if (!others) return fail(std::move(others.error()));
    }
  }
  // The thread refers to the State itself, which stays where it is on the heap when the unique_ptr
  // moves into the lock and the lock moves to the caller.
  State& kept = *state;
  state->refresher = std::jthread([&kept] { keep_fresh(kept); });
  OriginLock lock(std::move(state));
  // Called with the refresher already running, so the lock stays fresh however long the callback
  // takes.
  if (locking.taken) locking.taken(kind);
  return lock;
}

OriginLock::OriginLock(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Leaves the other lock without a state, so its destructor does nothing; held() and key() must not
// be called on it any more.
OriginLock::OriginLock(OriginLock&& other) noexcept = default;

OriginLock::~OriginLock() {
  if (!state_) return;
  {
    // Set under the mutex, so the refresher cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  // Joined before the removal: a write still under way could otherwise put the lock back after it
  // was removed.
  if (state_->refresher.joinable()) state_->refresher.join();
  // Read without the mutex, as the refresher has ended. A lock lost to failed writes is still
  // removed below, since its object may be there.
  if (state_->removed_by_other) return;
  if (auto removed = state_->store.remove(state_->key); !removed) {
    state_->say(
        fmt::format("{} could not be removed, and counts as left behind once {} have "
                    "passed: {}",
                    state_->store.name(state_->key), duration_text(state_->locking.stale),
                    removed.error().to_string()));
  }
}

Result<void> OriginLock::held() const {
  std::lock_guard guard(state_->mutex);
  // Returns a copy, so every later call fails with the same reason.
  if (state_->lost) return fail(*state_->lost);
  return {};
}

const std::string& OriginLock::key() const { return state_->key; }

}  // namespace hm_publish
