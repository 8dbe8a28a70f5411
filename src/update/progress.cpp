/*
 * Moves the shared record from phase to phase, takes back counted bytes and copies the fields out.
 * Every access here is relaxed, so a reader may see new totals beside the old phase.
 */
#include "update/progress.hpp"

namespace hm_update {

void Progress::reset() { begin(Phase::Checking, 0, 0); }

void Progress::begin(Phase p, std::uint64_t files, std::uint64_t bytes) {
  files_done.store(0, std::memory_order_relaxed);
  bytes_done.store(0, std::memory_order_relaxed);
  files_total.store(files, std::memory_order_relaxed);
  bytes_total.store(bytes, std::memory_order_relaxed);
  set_phase(p);
}

void Progress::take_back_bytes(std::uint64_t bytes) {
  std::uint64_t now = bytes_done.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, and the result is worked out again: 1000 less 300 gives 700,
  // 100 less 300 gives 0.
  while (!bytes_done.compare_exchange_weak(now, now > bytes ? now - bytes : 0,
                                           std::memory_order_relaxed)) {
  }
}

ProgressSnapshot Progress::snapshot() const {
  return {
      .files_done = files_done.load(std::memory_order_relaxed),
      .files_total = files_total.load(std::memory_order_relaxed),
      .bytes_done = bytes_done.load(std::memory_order_relaxed),
      .bytes_total = bytes_total.load(std::memory_order_relaxed),
      .phase = phase.load(std::memory_order_relaxed),
  };
}

}  // namespace hm_update
