// An instant in UTC, read from and written as RFC 3339 text: the `published` time of a release
// and the `installed` time of the install record.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_update {

class Timestamp {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  explicit Timestamp(TimePoint instant) : instant_(instant) {}

  // The current time.
  static Timestamp now();
  // An RFC 3339 date-time with a UTC offset ("2026-09-18T12:00:00Z", "...T14:00:00.25+02:00";
  // "T" and "Z" in either case, at most nine fractional digits kept). Fails with "{} is no time
  // stamp: it is an RFC 3339 date-time with a UTC offset, like 2026-09-18T12:00:00Z".
  static hm_core::Result<Timestamp> parse(std::string_view text);

  TimePoint instant() const { return instant_; }
  // RFC 3339 in UTC with the letter Z and as many fractional digits as the instant needs (none
  // for whole seconds): "2026-09-18T12:00:00Z", "2026-09-18T12:00:00.5Z".
  std::string to_string() const;

  // Two time stamps are equal when they name the same instant, whatever offset they were read with.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  TimePoint instant_;
};

}  // namespace hm_update

template <>
struct fmt::formatter<hm_update::Timestamp> : fmt::formatter<std::string_view> {
  auto format(const hm_update::Timestamp& time, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(time.to_string(), ctx);
  }
};
