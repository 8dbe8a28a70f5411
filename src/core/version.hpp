// A release version: a calendar day and the number of the release within that day, written
// "2026.09.18.1". Versions are ordered by year, month, day, then ordinal.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_core {

class Version {
 public:
  // The only way to build a Version: fails unless the ordinal is at least 1 and year, month and
  // day name a day of the proleptic Gregorian calendar with a year from 0 to 9999.
  static Result<Version> create(std::uint16_t year, std::uint8_t month, std::uint8_t day,
                                std::uint16_t ordinal);
  // Parses exactly "YYYY.MM.DD.N" (N from 1 to 65535, unpadded); nothing is trimmed. The error's
  // outermost message names the quoted input and the first field that fails.
  static Result<Version> parse(std::string_view text);

  std::uint16_t year() const { return year_; }
  std::uint8_t month() const { return month_; }
  std::uint8_t day() const { return day_; }
  std::uint16_t ordinal() const { return ordinal_; }

  // The canonical text: "2026.09.18.1".
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
  // Member order makes the default comparison year, month, day, ordinal.
  friend std::strong_ordering operator<=>(const Version&, const Version&) = default;

 private:
  Version(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::uint16_t ordinal)
      : year_(year), month_(month), day_(day), ordinal_(ordinal) {}

  std::uint16_t year_;
  std::uint8_t month_;
  std::uint8_t day_;
  std::uint16_t ordinal_;
};

}  // namespace hm_core

// fmt::format("{}", version) prints the canonical text.
template <>
struct fmt::formatter<hm_core::Version> : fmt::formatter<std::string_view> {
  auto format(const hm_core::Version& version, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(version.to_string(), ctx);
  }
};
