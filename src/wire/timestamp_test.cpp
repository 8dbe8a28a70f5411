/*
 * Pins down the text form of Timestamp from both sides: what parse() accepts and refuses, and what
 * to_string() writes for it. Accepted text is turned into a UTC instant, written out and read
 * again, and the two instants must be equal. Refused text must give the exact error message, one
 * for bad syntax and another for an instant outside the years 0000 to 9999.
 */
#include "wire/timestamp.hpp"

#include <gtest/gtest.h>

namespace hm_wire {
namespace {

using namespace std::chrono;

TEST(Timestamp, ReadsRfc3339WithAnyOffset) {
  struct Case {
    std::string_view text, utc;
  };
  // The offset is subtracted to reach UTC, so 14:30 at +02:30 is 12:00, and 23:30 at -01:00 on 31
  // December lands in the next year. Second 60 carries over, zeros ending a fraction are dropped,
  // and at most nine digits are kept.
  const Case cases[] = {
      {"2026-09-18T12:00:00Z", "2026-09-18T12:00:00Z"},
      {"2026-09-18t12:00:00z", "2026-09-18T12:00:00Z"},
      {"2026-09-18T14:30:00+02:30", "2026-09-18T12:00:00Z"},
      {"2026-09-18T00:00:00-01:00", "2026-09-18T01:00:00Z"},
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00Z"},
      {"2026-09-18T12:00:00.5Z", "2026-09-18T12:00:00.5Z"},
      {"2026-09-18T12:00:00.000Z", "2026-09-18T12:00:00Z"},
      {"2026-09-18T12:00:00.123456789123Z", "2026-09-18T12:00:00.123456789Z"},
      {"2024-02-29T23:59:60Z", "2024-03-01T00:00:00Z"},  // a leap second
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
  };
  for (const auto& [text, utc] : cases) {
    const auto time = Timestamp::parse(text);
    ASSERT_TRUE(time) << text << ": " << time.error().to_string();
    EXPECT_EQ(time->to_string(), utc) << text;
    EXPECT_EQ(*Timestamp::parse(time->to_string()), *time);
  }
  // Equality is of instants: the offset a text was written with leaves no trace.
  EXPECT_EQ(*Timestamp::parse("2026-09-18T14:00:00+02:00"),
            *Timestamp::parse("2026-09-18T12:00:00Z"));
}

TEST(Timestamp, RejectsAnythingElse) {
  for (const std::string_view text :
       {"", "2026-09-18", "2026-09-18T12:00:00", "2026-09-18 12:00:00Z", "2026-9-18T12:00:00Z",
        "2026-02-30T12:00:00Z", "2026-13-01T12:00:00Z", "2026-09-18T24:00:00Z",
        "2026-09-18T12:60:00Z", "2026-09-18T12:00:61Z", "2026-09-18T12:00:00.Z",
        "2026-09-18T12:00:00+2:00", "2026-09-18T12:00:00+02:60", "2026-09-18T12:00:00+0200",
        "2026-09-18T12:00:00Z ", " 2026-09-18T12:00:00Z", "+2026-09-18T12:00:00Z"}) {
    const auto time = Timestamp::parse(text);
    ASSERT_FALSE(time) << text;
    EXPECT_EQ(time.error().to_string(),
              fmt::format("\"{}\" is no time stamp: it is an RFC 3339 date-time with a UTC "
                          "offset, like 2026-09-18T12:00:00Z",
                          text));
  }
}

TEST(Timestamp, RefusesInstantsWhoseTextWouldNotReadBack) {
  // Each is well formed, but leaves the range once in UTC: midnight at +01:00 is 23:00 in the year
  // before 0000, and second 60 carries into year 10000.
  for (const std::string_view text :
       {"0000-01-01T00:00:00+01:00", "0000-01-01T00:59:59.999999999+01:00", "9999-12-31T23:59:60Z",
        "9999-12-31T23:30:00-00:30", "9999-12-31T23:00:00-23:59"}) {
    const auto time = Timestamp::parse(text);
    ASSERT_FALSE(time) << text << " read as " << time->to_string();
    EXPECT_EQ(time.error().to_string(),
              fmt::format("\"{}\" is no time stamp: in UTC it falls outside the years 0000 to 9999",
                          text));
  }
}

TEST(Timestamp, EveryInstantReadAtTheEndsOfTheRangeWritesBackToItself) {
  struct Case {
    std::string_view text, utc;
  };
  // The range is judged after offset and carry together: 23:59:60 at +00:01 passes through year
  // 10000 locally, yet is 23:59:00 in UTC.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"0000-01-01T01:00:00+01:00", "0000-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00-23:59", "0000-01-01T23:59:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:60+00:01", "9999-12-31T23:59:00Z"},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T00:00:59Z"},
  };
  for (const auto& [text, utc] : cases) {
    const auto time = Timestamp::parse(text);
    ASSERT_TRUE(time) << text << ": " << time.error().to_string();
    EXPECT_EQ(time->to_string(), utc) << text;
    const auto again = Timestamp::parse(time->to_string());
    ASSERT_TRUE(again) << text << ": " << again.error().to_string();
    EXPECT_EQ(*again, *time) << text;
  }
}

TEST(Timestamp, NowWritesAndReadsBackTheSameInstant) {
  const auto now = Timestamp::now();
  const auto text = now.to_string();
  ASSERT_EQ(text.back(), 'Z');
  // Exact equality needs now() to hold nothing finer than to_string() writes.
  EXPECT_EQ(*Timestamp::parse(text), now);
}

}  // namespace
}  // namespace hm_wire
