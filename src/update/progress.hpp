// The progress record shared by the update run, the install engine's workers and the screen.
// Counters are atomic: workers add, the run stores, the screen reads each field on its own
// without a lock (a frame may mix two moments, and nothing depends on the fields agreeing).
#pragma once

#include <atomic>
#include <cstdint>

namespace hm_update {

// What the run is doing now, stored as one byte. The order differs from the screen's stages.
enum class Phase : std::uint8_t {
  Checking = 0,  // also the value after a reset
  Downloading = 1,
  Applying = 2,
  Verifying = 3,
  ReplacingLauncher = 4,
  Starting = 5,
  Started = 6,
};

// The five fields of a Progress as read at one moment each.
struct ProgressSnapshot {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint8_t phase = 0;
};

struct Progress {
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_total{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint8_t> phase{0};

  // Zero counters and phase Checking: the start of every attempt.
  void reset();
  // Sets the phase and its totals, zeroing the done counters.
  void begin(Phase phase, std::uint64_t files_total, std::uint64_t bytes_total);
  void set_phase(Phase p) { phase.store(static_cast<std::uint8_t>(p), std::memory_order_relaxed); }

  // Takes `bytes` back off bytes_done after a failed attempt, stopping at zero, so two failures
  // racing each other never wrap the counter.
  void take_back_bytes(std::uint64_t bytes);

  // Reads the fields one by one, without a lock; what a frame is drawn from.
  ProgressSnapshot snapshot() const;
};

}  // namespace hm_update
