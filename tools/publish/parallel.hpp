// Running many small jobs at once on threads of their own: uploads and look-ups wait on the
// network, not the processor, so they run wider than the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace hm_publish {

// Runs work(i) for every i below `count` on up to `workers` threads, the calling one among them,
// and returns once all are done.
template <class Work>
void run_parallel(std::size_t workers, std::size_t count, Work&& work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  std::vector<std::jthread> threads;
  for (std::size_t w = 1; w < std::min(workers, count); ++w) threads.emplace_back(run);
  run();
}

// The same for work that may fail: work(i) returns a Result<void>, and once one has failed no
// more are started. Returns the failure of the lowest index, or nothing.
template <class Work>
hm_core::Result<void> run_parallel_until_failure(std::size_t workers, std::size_t count,
                                                 Work&& work) {
  std::vector<std::optional<hm_core::Result<void>>> results(count);
  std::atomic<bool> failed{false};
  run_parallel(workers, count, [&](std::size_t i) {
    if (failed.load()) return;
    results[i] = work(i);
    if (!*results[i]) failed.store(true);
  });
  for (auto& result : results) {
    if (result && !*result) return std::unexpected(std::move(result->error()));
  }
  return {};
}

}  // namespace hm_publish
