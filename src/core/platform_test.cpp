/*
 * Checks both platform texts in each direction and the full error for near misses.
 */
#include "core/platform.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hm_core {
namespace {

TEST(Platform, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_platform("macos-arm64"), Platform::MacosArm64);
  EXPECT_EQ(parse_platform("windows-x64"), Platform::WindowsX64);
  EXPECT_EQ(to_string(Platform::MacosArm64), "macos-arm64");
  EXPECT_EQ(to_string(Platform::WindowsX64), "windows-x64");
  // Wrong case, a trailing space, nothing, an unknown name and a bare prefix; none contains a
  // character quoted() would escape.
  for (const std::string_view text : {"macOS-arm64", "macos-arm64 ", "", "linux-x64", "macos"}) {
    EXPECT_EQ(parse_platform(text).error().to_string(),
              fmt::format("\"{}\" is no platform: they are windows-x64 and macos-arm64", text));
  }
}

}  // namespace
}  // namespace hm_core
