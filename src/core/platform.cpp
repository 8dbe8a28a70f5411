/*
 * Converts between the platform values and their two fixed texts, and turns the build setting into
 * a value through the same parser.
 */
#include "core/platform.hpp"

#include <fmt/format.h>

#include "core/build_settings.hpp"
#include "core/quoted.hpp"

namespace hm_core {

std::string_view to_string(Platform platform) {
  return platform == Platform::WindowsX64 ? "windows-x64" : "macos-arm64";
}

Result<Platform> parse_platform(std::string_view text) {
  if (text == "windows-x64") return Platform::WindowsX64;
  if (text == "macos-arm64") return Platform::MacosArm64;
  return fail(fmt::format("{} is no platform: they are windows-x64 and macos-arm64", quoted(text)));
}

Platform build_platform() {
  static_assert(std::string_view(HM_PLATFORM) == "macos-arm64" ||
                    std::string_view(HM_PLATFORM) == "windows-x64",
                "HM_PLATFORM names no platform");
  // The assertion admits just the two texts parse_platform accepts, so the result dereferenced
  // here holds a value.
  return *parse_platform(HM_PLATFORM);
}

}  // namespace hm_core
