// A line on stderr about once a second while long work goes on: nothing for work that ends
// within the first second.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace hm_publish {

// Worker threads add to two atomic counters while a thread of the object's own wakes each second
// to print them against fixed totals. Destruction sets the stop flag under the mutex, wakes that
// thread and joins it, so the object must outlive the work that reports to it.
class ProgressLine {
 public:
  ProgressLine(bool show, std::string doing, std::uint64_t files, std::uint64_t bytes)
      : doing_(std::move(doing)), files_total_(files), bytes_total_(bytes) {
    if (show) thread_ = std::thread([this] { run(); });
  }
  ~ProgressLine() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void add_bytes(std::uint64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void file_done() { files_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    bool printed = false;
    // The predicate is tested before the first wait too, so a stop set early is not missed, and a
    // spurious wake prints nothing.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) {
      print();
      printed = true;
    }
    // Closes with the final counts, but only if a line was printed before.
    if (printed) print();
  }
  void print() const {
    std::fprintf(stderr, "hollowmere-publish: %s %llu of %llu files, %llu of %llu MiB\n",
                 doing_.c_str(), static_cast<unsigned long long>(files_.load()),
                 static_cast<unsigned long long>(files_total_),
                 static_cast<unsigned long long>(bytes_.load() >> 20),
                 static_cast<unsigned long long>(bytes_total_ >> 20));
  }

  std::string doing_;
  std::uint64_t files_total_;
  std::uint64_t bytes_total_;
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hm_publish
