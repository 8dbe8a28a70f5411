// An instant in UTC, read from and written as RFC 3339 text: the `published` time of a release
// and the `installed` time of the install record.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_wire {

class Timestamp {
 public:
  // Whole seconds and nanoseconds apart: one 64-bit count of nanoseconds would only reach the
  // years 1677 to 2262, and RFC 3339 texts name years 0 to 9999.
  explicit Timestamp(std::chrono::sys_seconds seconds, std::uint32_t nanoseconds = 0)
      : seconds_(seconds), nanoseconds_(nanoseconds % 1'000'000'000) {}

  // The current time.
  static Timestamp now();
  // An RFC 3339 date-time with a UTC offset ("2026-09-18T12:00:00Z", "...T14:00:00.25+02:00";
  // "T" and "Z" in either case, at most nine fractional digits kept). Fails with "{} is no time
  // stamp: it is an RFC 3339 date-time with a UTC offset, like 2026-09-18T12:00:00Z", or, when
  // the instant in UTC lies before year 0000 or after 9999 (an offset or a leap second at either
  // end), "{} is no time stamp: in UTC it falls outside the years 0000 to 9999": so every
  // time stamp read writes back as a text that reads again.
  static hm_core::Result<Timestamp> parse(std::string_view text);

  std::chrono::sys_seconds seconds() const { return seconds_; }
  // The fraction of the second, 0 to 999999999.
  std::uint32_t nanoseconds() const { return nanoseconds_; }
  // RFC 3339 in UTC with the letter Z and as many fractional digits as the instant needs (none
  // for whole seconds): "2026-09-18T12:00:00Z", "2026-09-18T12:00:00.5Z". Reads back to an equal
  // time stamp for every instant from year 0000 to 9999.
  std::string to_string() const;

  // Two time stamps are equal when they name the same instant, whatever offset they were read with.
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  std::chrono::sys_seconds seconds_;
  std::uint32_t nanoseconds_;
};

}  // namespace hm_wire

template <>
struct fmt::formatter<hm_wire::Timestamp> : fmt::formatter<std::string_view> {
  auto format(const hm_wire::Timestamp& time, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(time.to_string(), ctx);
  }
};
