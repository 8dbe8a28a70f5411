// Catching what code under test logs. The first LogCapture in a test program makes a capturing
// sink the process's log destination (at every level), so a program that starts the real log
// cannot use it; each capture sees only the records made during its own life.
#pragma once

#include <string>
#include <vector>

#include "core/log.hpp"

namespace hm_testing {

struct LogRecord {
  hm_core::log::Level level;
  std::string target;
  std::string message;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class LogCapture {
 public:
  LogCapture();  // forgets whatever was logged before
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record since this capture was made, in order.
  std::vector<LogRecord> records() const;
};

}  // namespace hm_testing
