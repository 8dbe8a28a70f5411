/*
 * Turns raw numbers into short display texts. The rate goes through the byte size, and both the
 * rate and the duration pass through one saturating conversion, so NaN, negative or huge doubles
 * never reach an integer cast.
 */
#include "window/format.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace hm_window::format {
namespace {

// A non-negative whole number of a double, saturating (a cast out of range would be undefined).
std::uint64_t whole(double x) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(x > 0.0)) return 0;
  // The bound is 2^64, which a double holds exactly; the largest 64-bit integer itself would round
  // up to it.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

std::string count(std::uint64_t n) {
  const std::string digits = fmt::format("{}", n);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: in "6455" at i = 1, with 3 left.
    if (i != 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped;
}

std::string size(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t divisor;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, "GB"}, {1'000'000, "MB"}, {1'000, "kB"}, {1, "B"}};
  for (const Unit& unit : units) {
    // The largest unit that fits wins, judged before rounding; only 0 bytes falls through the
    // loop.
    if (bytes < unit.divisor) continue;
    const double value = static_cast<double>(bytes) / static_cast<double>(unit.divisor);
    if (unit.divisor > 1 && value < 10.0) return fmt::format("{:.1f} {}", value, unit.name);
    return fmt::format("{:.0f} {}", value, unit.name);
  }
  return "0 B";
}

std::string rate(double bytes_per_second) {
  return fmt::format("{}/s", size(whole(bytes_per_second)));
}

std::string duration(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  const std::uint64_t s = whole(std::round(seconds));
  if (s < 60) return fmt::format("{} sec", s);
  // Rounded to the nearest minute; the sum saturates rather than wrap for absurd inputs.
  const std::uint64_t rounded = s > std::numeric_limits<std::uint64_t>::max() - 30 ? s : s + 30;
  // 5400 s becomes 5430, which is 90 min in all: 30 here, and 1 hr below.
  const std::uint64_t minutes = rounded / 60 % 60;
  if (rounded < 3600) return fmt::format("{} min", minutes);
  const std::uint64_t hours = rounded / 3600;
  if (minutes != 0) return fmt::format("{} hr {} min", hours, minutes);
  return fmt::format("{} hr", hours);
}

}  // namespace hm_window::format
