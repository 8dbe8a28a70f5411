/*
 * Builds versions from numbers or from text and prints them back. Parsing splits the text at its
 * dots, checks the form of each field in order, then hands the numbers to create, which alone
 * decides whether they name a real day. Each failure is wrapped on the way out, so a message runs
 * from the quoted input down to the exact cause.
 */
#include "core/version.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "core/quoted.hpp"

namespace hm_core {
namespace {

// True for an empty piece, so callers check the length themselves.
bool all_digits(std::string_view piece) {
  for (const char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A fixed-width field: exactly `width` ASCII digits.
Result<unsigned> fixed_field(std::string_view piece, std::size_t width) {
  if (piece.size() != width || !all_digits(piece)) {
    return fail(fmt::format("{} is not {} digits", quoted(piece), width));
  }
  unsigned value = 0;
  for (const char c : piece) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

Result<std::uint16_t> ordinal_field(std::string_view piece) {
  if (piece.empty() || !all_digits(piece)) {
    return fail(fmt::format("{} is not a number", quoted(piece)));
  }
  // This turns away "0" as well as "01", so an ordinal of 0 never reaches create from parsed text.
  if (piece.front() == '0') {
    return fail(fmt::format("{} is padded, and an ordinal counts from 1 unpadded", quoted(piece)));
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The piece is known to be digits only, so the failure left is a value over 65535.
  if (ec != std::errc()) {
    return fail(Error(std::make_error_code(ec).message()).context("the digits do not fit"));
  }
  return value;
}

// 2000 is a leap year and 2100 is not: centuries need to divide by 400.
bool leap(unsigned year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be from 1 to 12, as it indexes the table; create checks that before calling.
unsigned days_in(unsigned year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

}  // namespace

Result<Version> Version::create(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                                std::uint16_t ordinal) {
  // Made before the checks because each message shows it. The year is not padded, so year 5
  // appears as "5.02.30".
  const auto date = fmt::format("{}.{:02}.{:02}", year, month, day);
  if (ordinal == 0) {
    return fail(
        fmt::format("the releases of a day are counted from 1, and {} was given ordinal 0", date));
  }
  const auto no_day = [&](std::string cause) {
    return fail(Error(std::move(cause)).context(fmt::format("{} is no day", date)));
  };
  if (year > 9999) return no_day(fmt::format("year {} is not from 0 to 9999", year));
  if (month < 1 || month > 12) return no_day(fmt::format("month {} is not from 1 to 12", month));
  const unsigned last = days_in(year, month);
  if (day < 1 || day > last) return no_day(fmt::format("day {} is not from 1 to {}", day, last));
  return Version(year, month, day, ordinal);
}

Result<Version> Version::parse(std::string_view text) {
  std::array<std::string_view, 4> pieces;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Pieces past the fourth are counted but not stored, so "2026.09.18.1.2" ends with a count of
    // 5 and is rejected. A trailing dot yields an empty last piece: "2026.09.18." counts 4 and
    // fails later, as an ordinal.
    if (count < pieces.size()) pieces[count] = piece;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) {
    return fail(fmt::format("a version is four dotted fields, like 2026.09.18.1, and {} is not",
                            quoted(text)));
  }
  const auto wrap = [&](Error cause, std::string_view what) {
    return fail(std::move(cause).context(fmt::format("{} {}", quoted(text), what)));
  };
  const auto year = fixed_field(pieces[0], 4);
  if (!year) return wrap(std::move(year.error()), "names no year");
  const auto month = fixed_field(pieces[1], 2);
  if (!month) return wrap(std::move(month.error()), "names no month");
  const auto day = fixed_field(pieces[2], 2);
  if (!day) return wrap(std::move(day.error()), "names no day");
  const auto ordinal = ordinal_field(pieces[3]);
  if (!ordinal) return wrap(std::move(ordinal.error()), "names no ordinal");
  // The narrowing loses nothing: four digits give at most 9999 and two at most 99.
  auto version = create(static_cast<std::uint16_t>(*year), static_cast<std::uint8_t>(*month),
                        static_cast<std::uint8_t>(*day), *ordinal);
  if (!version) return wrap(std::move(version.error()), "is no version");
  return version;
}

std::string Version::to_string() const {
  return fmt::format("{:04}.{:02}.{:02}.{}", year_, month_, day_, ordinal_);
}

}  // namespace hm_core
