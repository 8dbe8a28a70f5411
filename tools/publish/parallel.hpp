// Running many small jobs at once on threads of their own: uploads and look-ups wait on the
// network, not the processor, so they run wider than the machine's cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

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

}  // namespace hm_publish
