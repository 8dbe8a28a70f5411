/*
 * Checks parsing, printing, validation and ordering of versions. Error cases compare the whole
 * message chain, so they fix the wording, the order in which fields are checked and the layer that
 * reports each problem. Creation is also tested directly, because it can be given numbers that no
 * parsed text can produce. Changing a message in version.cpp means changing the matching
 * expectation here.
 */
#include "core/version.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace hm_core {
namespace {

TEST(Version, ValidTextsPrintBackUnchanged) {
  // Covers both ends of the year range, the largest ordinal, and leap days in 2024 and in the
  // years 2000 and 0, which divide by 400.
  for (const std::string_view text :
       {"2026.09.18.1", "2024.02.29.1", "2000.02.29.1", "0000.02.29.1", "9999.12.31.65535",
        "2026.01.31.7", "2026.04.30.12"}) {
    const auto version = Version::parse(text);
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is an error.
    ASSERT_TRUE(version) << text << ": " << version.error().to_string();
    EXPECT_EQ(version->to_string(), text);
  }
}

TEST(Version, ParseKeepsTheFourNumbers) {
  const auto version = Version::parse("2026.09.18.42");
  // Stops the test here on failure, before the lines below dereference the result.
  ASSERT_TRUE(version);
  EXPECT_EQ(version->year(), 2026);
  EXPECT_EQ(version->month(), 9);
  EXPECT_EQ(version->day(), 18);
  EXPECT_EQ(version->ordinal(), 42);
  EXPECT_EQ(fmt::format("{}", *version), "2026.09.18.42");
}

TEST(Version, RejectedTextsSayWhichFieldFailsAndWhy) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The cases follow the order of the checks: number of fields, then the form of year, month, day
  // and ordinal, then the calendar. The text in "Numerical result out of range" comes from the
  // standard library's message for the error code, not from version.cpp. In the last case the
  // quoted input keeps "0005" while the date below it reads "5.02.30", because create only sees
  // the number.
  const Case cases[] = {
      {"2026.09.18",
       "a version is four dotted fields, like 2026.09.18.1, and \"2026.09.18\" is not"},
      {"2026.09.18.1.2",
       "a version is four dotted fields, like 2026.09.18.1, and \"2026.09.18.1.2\" is not"},
      {"", "a version is four dotted fields, like 2026.09.18.1, and \"\" is not"},
      {" 2026.09.18.1", "\" 2026.09.18.1\" names no year: \" 2026\" is not 4 digits"},
      {"226.09.18.1", "\"226.09.18.1\" names no year: \"226\" is not 4 digits"},
      {"+026.09.18.1", "\"+026.09.18.1\" names no year: \"+026\" is not 4 digits"},
      {"2026.9.18.1", "\"2026.9.18.1\" names no month: \"9\" is not 2 digits"},
      {"2026.0x.18.1", "\"2026.0x.18.1\" names no month: \"0x\" is not 2 digits"},
      {"2026.09.1\t.1", "\"2026.09.1\\t.1\" names no day: \"1\\t\" is not 2 digits"},
      {"2026.9.1x.0", "\"2026.9.1x.0\" names no month: \"9\" is not 2 digits"},  // first field wins
      {"2026.09.18.", "\"2026.09.18.\" names no ordinal: \"\" is not a number"},
      {"2026.09.18.+1", "\"2026.09.18.+1\" names no ordinal: \"+1\" is not a number"},
      {"2026.09.18.1 ", "\"2026.09.18.1 \" names no ordinal: \"1 \" is not a number"},
      {"2026.09.18.01",
       "\"2026.09.18.01\" names no ordinal: \"01\" is padded, and an ordinal counts from 1 "
       "unpadded"},
      {"2026.09.18.0",
       "\"2026.09.18.0\" names no ordinal: \"0\" is padded, and an ordinal counts from 1 unpadded"},
      {"2026.09.18.65536",
       "\"2026.09.18.65536\" names no ordinal: the digits do not fit: Numerical result out of "
       "range"},
      {"2026.09.18.99999999999999999999",
       "\"2026.09.18.99999999999999999999\" names no ordinal: the digits do not fit: Numerical "
       "result out of range"},
      {"2023.02.29.1",
       "\"2023.02.29.1\" is no version: 2023.02.29 is no day: day 29 is not from 1 to 28"},
      {"2100.02.29.1",
       "\"2100.02.29.1\" is no version: 2100.02.29 is no day: day 29 is not from 1 to 28"},
      {"2026.13.01.1",
       "\"2026.13.01.1\" is no version: 2026.13.01 is no day: month 13 is not from 1 to 12"},
      {"2026.00.01.1",
       "\"2026.00.01.1\" is no version: 2026.00.01 is no day: month 0 is not from 1 to 12"},
      {"2026.04.31.1",
       "\"2026.04.31.1\" is no version: 2026.04.31 is no day: day 31 is not from 1 to 30"},
      {"2026.01.00.1",
       "\"2026.01.00.1\" is no version: 2026.01.00 is no day: day 0 is not from 1 to 31"},
      {"0005.02.30.3",
       "\"0005.02.30.3\" is no version: 5.02.30 is no day: day 30 is not from 1 to 28"},
  };
  // The result must be a failure before error() is read, hence the assertion rather than an
  // expectation.
  for (const auto& [text, error] : cases) {
    const auto version = Version::parse(text);
    ASSERT_FALSE(version) << text;
    EXPECT_EQ(version.error().to_string(), error);
  }
}

// Covers inputs that parse stops earlier: an ordinal of 0, a year of five digits and a month of
// three.
TEST(Version, CreateChecksOrdinalThenCalendar) {
  struct Case {
    std::uint16_t year;
    std::uint8_t month, day;
    std::uint16_t ordinal;
    std::string_view error;  // empty: valid
  };
  // The first two cases share an impossible day; with ordinal 0 the complaint is about the
  // ordinal, which shows that it is checked first. Month 255 is the largest the type holds and
  // must be refused before the month is used to look up a number of days.
  const Case cases[] = {
      {5, 2, 30, 1, "5.02.30 is no day: day 30 is not from 1 to 28"},
      {5, 2, 30, 0, "the releases of a day are counted from 1, and 5.02.30 was given ordinal 0"},
      {2026, 9, 18, 0,
       "the releases of a day are counted from 1, and 2026.09.18 was given ordinal 0"},
      {10000, 1, 1, 1, "10000.01.01 is no day: year 10000 is not from 0 to 9999"},
      {2026, 255, 1, 1, "2026.255.01 is no day: month 255 is not from 1 to 12"},
      {0, 2, 29, 1, ""},
      {1900, 2, 29, 1, "1900.02.29 is no day: day 29 is not from 1 to 28"},
      {2024, 12, 31, 65535, ""},
  };
  for (const auto& c : cases) {
    const auto version = Version::create(c.year, c.month, c.day, c.ordinal);
    // An empty expected error marks a valid case, so such a row must build a version.
    if (c.error.empty()) {
      EXPECT_TRUE(version) << version.error().to_string();
    } else {
      ASSERT_FALSE(version) << c.error;
      EXPECT_EQ(version.error().to_string(), c.error);
    }
  }
}

TEST(Version, OrderIsYearMonthDayOrdinal) {
  // Each is less than the next; a text comparison would misplace 2026.09.18.10 before .9.
  std::vector<Version> ordered;
  // Neighbours pit a larger field against smaller ones: 2025.12.31.65535 comes before 2026.01.01.1
  // because the year outweighs everything after it, and 2026.09.17.9 before 2026.09.18.2 because
  // the day outweighs the ordinal.
  for (const char* text : {"0000.01.01.1", "2025.12.31.65535", "2026.01.01.1", "2026.09.17.9",
                           "2026.09.18.2", "2026.09.18.10", "2026.10.01.1"}) {
    // Dereferenced unchecked, so a text added to this list must be a valid version.
    ordered.push_back(*Version::parse(text));
  }
  // Written as i + 1 < size so that the last element is only ever the right-hand side.
  for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(ordered[i], ordered[i + 1]) << ordered[i].to_string();
    EXPECT_NE(ordered[i], ordered[i + 1]);
  }
  // Both ways of building the same version must give equal values.
  EXPECT_EQ(*Version::parse("2026.09.18.1"), *Version::create(2026, 9, 18, 1));
}

}  // namespace
}  // namespace hm_core
