/*
 * Tables of inputs and exact texts for the four formatting functions. The rows cluster where a
 * text changes shape: a new comma group, a new unit, the loss of the decimal, a step from seconds
 * to minutes or hours, and inputs no integer can hold.
 */
#include "window/format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace hm_window::format {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Format, CountGroupsDigitsInThrees) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {812, "812"},
      {1000, "1,000"},
      {6455, "6,455"},
      {999999, "999,999"},
      {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(count(n), text) << n;
}

TEST(Format, SizeUsesDecimalUnitsWithOneDecimalBelowTen) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1500, "1.5 kB"},
      {9999, "10.0 kB"},  // 9.999 keeps its decimal
      {10000, "10 kB"},
      {15'300'000, "15 MB"},
      {999'999'999, "1000 MB"},  // the unit stays MB
      {1'800'000'000, "1.8 GB"},
      {4'400'000'000, "4.4 GB"},
      {123'456'000'000, "123 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744074 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size(bytes), text) << bytes;
}

TEST(Format, RateIsASizePerSecond) {
  // 999.9 and 1500.7 show the cut to whole bytes: rounding the first would give 1.0 kB/s.
  const std::pair<double, const char*> cases[] = {
      {22'000'000.0, "22 MB/s"}, {0.0, "0 B/s"},
      {-5.0, "0 B/s"},           {nan, "0 B/s"},
      {999.9, "999 B/s"},        {1'500.7, "1.5 kB/s"},
      {inf, "18446744074 GB/s"}, {1e30, "18446744074 GB/s"},
  };
  // The input is called rate_in because a binding named rate would hide the function under test.
  for (const auto& [rate_in, text] : cases) EXPECT_EQ(rate(rate_in), text) << rate_in;
}

TEST(Format, DurationRoundsToWholeSecondsThenMinutes) {
  // Seconds are rounded first, then minutes: 59.5 becomes 60 and so 1 min, and 3570 gains 30 to
  // reach a full hour. The saturated 1e300 shows no minutes because 2^64 - 1 s is 5124095576030431
  // hours and 15 s.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0 sec"},    {0.4, "0 sec"},
      {0.5, "1 sec"},  // halves away from zero
      {59.4, "59 sec"},  {59.5, "1 min"},
      {89, "1 min"},     {90, "2 min"},
      {118.18, "2 min"}, {3569, "59 min"},
      {3570, "1 hr"},    {5400, "1 hr 30 min"},
      {7199, "2 hr"},    {-10, "0 sec"},
      {nan, "0 sec"},    {inf, "0 sec"},
      {-inf, "0 sec"},   {1e300, "5124095576030431 hr"},  // saturates instead of wrapping
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(duration(seconds), text) << seconds;
}

}  // namespace
}  // namespace hm_window::format
