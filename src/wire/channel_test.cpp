/*
 * Checks both channels in both directions, then near misses in case, spacing and spelling.
 */
#include "wire/channel.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hm_wire {
namespace {

TEST(Channel, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_channel("stable"), Channel::Stable);
  EXPECT_EQ(parse_channel("test"), Channel::Test);
  EXPECT_EQ(to_string(Channel::Stable), "stable");
  EXPECT_EQ(to_string(Channel::Test), "test");
  for (const std::string_view text : {"Test", "STABLE", " test", "", "beta"}) {
    // The error quotes the input as given, so the empty text shows up as a bare pair of quotes.
    EXPECT_EQ(parse_channel(text).error().to_string(),
              fmt::format("\"{}\" is no channel: they are stable and test", text));
  }
}

}  // namespace
}  // namespace hm_wire
