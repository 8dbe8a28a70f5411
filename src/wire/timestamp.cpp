/*
 * Converts between RFC 3339 text and an instant held as whole UTC seconds plus nanoseconds.
 * Parsing walks the text once with a position shared by small helpers, which move it only on
 * success, and then folds the offset into the seconds. The range check comes after that, because
 * an offset can push a valid local time out of the four-digit years. Writing is the reverse and
 * always gives UTC, so the offset a text was read with is not kept.
 */
#include "wire/timestamp.hpp"

#include <optional>

#include "core/quoted.hpp"
#include "platform/this_process.hpp"

namespace hm_wire {
namespace {

using namespace std::chrono;

// Reads `width` ASCII digits at text[pos] and moves past them.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  // Checking the whole width first keeps the loop inside the text, and a failure leaves `pos`
  // where it was.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The instants whose UTC text has a four-digit year: 0000-01-01T00:00:00Z up to the last
// nanosecond of 9999. An offset or a leap second can carry a text past either end, and what
// lies there would be written as a text no reader takes back.
constexpr sys_seconds kFirst = sys_days(year{0} / January / 1);
// Exclusive: the first second of year 10000 is already out of range.
constexpr sys_seconds kEnd = sys_days(year{10000} / January / 1);

// RFC 3339 `date-time`; nothing on failure.
std::optional<Timestamp> read_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !expect(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !expect(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day) return std::nullopt;
  // Building the date does not validate it; ok() below refuses such dates as 30 February or month
  // 13. The std::chrono:: prefix is needed because the local variables hide the type names.
  const year_month_day date{std::chrono::year{*year}, std::chrono::month(unsigned(*month)),
                            std::chrono::day(unsigned(*day))};
  if (!date.ok()) return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
  ++pos;
  const auto hour = digits(text, pos, 2);
  if (!hour || *hour > 23 || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || *minute > 59 || !expect(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  // 60 is a leap second; the instant is then the first moment of the next minute.
  if (!second || *second > 60) return std::nullopt;
  std::uint32_t fraction = 0;  // nanoseconds
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      // Digits after the ninth are consumed but dropped, so the fraction is cut off, not rounded.
      // Nine digits reach at most 999999999, which fits 32 bits.
      if (count < 9) fraction = fraction * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25 after two digits, and seven more
    // steps make it 250000000.
    for (; count < 9; ++count) fraction *= 10;
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool behind = text[pos] == '-';
    ++pos;
    const auto offset_hour = digits(text, pos, 2);
    if (!offset_hour || *offset_hour > 23 || !expect(text, pos, ':')) return std::nullopt;
    const auto offset_minute = digits(text, pos, 2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    offset = hours(*offset_hour) + minutes(*offset_minute);
    if (behind) offset = -offset;
  } else {
    // A text without an offset names no definite instant, so it is refused and not taken as UTC.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 14:00:00+02:00 becomes
  // 12:00:00. A second of 60 simply carries over, so 23:59:60Z becomes midnight of the next day.
  return Timestamp(sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) - offset,
                   fraction);
}

}  // namespace

Timestamp Timestamp::now() {
  const auto now = hm_platform::wall_time();
  return Timestamp(now.seconds, now.nanoseconds);
}

hm_core::Result<Timestamp> Timestamp::parse(std::string_view text) {
  const auto instant = read_rfc3339(text);
  if (!instant) {
    return hm_core::fail(
        fmt::format("{} is no time stamp: it is an RFC 3339 date-time with a UTC offset, like "
                    "2026-09-18T12:00:00Z",
                    hm_core::quoted(text)));
  }
  // 0000-01-01T00:00:00+01:00 falls an hour before the first instant, and 9999-12-31T23:59:60Z
  // lands exactly on kEnd; both are refused here.
  if (instant->seconds() < kFirst || instant->seconds() >= kEnd) {
    return hm_core::fail(
        fmt::format("{} is no time stamp: in UTC it falls outside the years 0000 to 9999",
                    hm_core::quoted(text)));
  }
  return *instant;
}

std::string Timestamp::to_string() const {
  // Rounds towards the past, which matters before 1970: one second before the epoch belongs to 31
  // December at 23:59:59, where truncation would pick 1 January and a negative time.
  const auto day_start = floor<days>(seconds_);
  const year_month_day date(day_start);
  const hh_mm_ss time(seconds_ - day_start);
  auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(date.year()),
                          unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                          time.minutes().count(), time.seconds().count());
  auto fraction = nanoseconds_;
  // Besides leaving out an empty fraction, this keeps the loop below from running forever, since 0
  // % 10 is always 0.
  if (fraction != 0) {
    int width = 9;
    while (fraction % 10 == 0) fraction /= 10, --width;
    // The width restores leading zeros: 50000000 shrinks to 5 with width 2 and is written ".05".
    text += fmt::format(".{:0{}}", fraction, width);
  }
  text += 'Z';
  return text;
}

}  // namespace hm_wire
