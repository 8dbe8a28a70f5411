/*
 * Collects log records in one list shared by the whole process, which each new LogCapture empties,
 * so a capture made during another's life takes away the other's records.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

namespace hm_testing {
namespace {

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void clear() {
    // The base class holds this same mutex while it calls sink_it_, which therefore must not lock
    // it again.
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's views are good only during this call, so their text is copied.
    records_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                        std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

RecordingSink& sink() {
  // Made and installed once, on first use; the pointer keeps the sink alive afterwards.
  static const std::shared_ptr<RecordingSink> instance = [] {
    auto made = std::make_shared<RecordingSink>();
    hm_core::log::Filter everything;
    everything.fallback = hm_core::log::Level::trace;
    if (auto installed = hm_core::log::install(made, everything); !installed) {
      ADD_FAILURE() << "cannot capture the log: " << installed.error().to_string();
    }
    return made;
  }();
  return *instance;
}

}  // namespace

LogCapture::LogCapture() { sink().clear(); }

std::vector<LogRecord> LogCapture::records() const { return sink().records(); }

}  // namespace hm_testing
