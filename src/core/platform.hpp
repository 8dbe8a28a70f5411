// The platforms releases are made for.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace hm_core {

enum class Platform { WindowsX64, MacosArm64 };

// "windows-x64" or "macos-arm64".
std::string_view to_string(Platform platform);
// Exact, case-sensitive; fails with "{} is no platform: they are windows-x64 and macos-arm64".
Result<Platform> parse_platform(std::string_view text);
// The platform this build installs for (a build setting).
Platform build_platform();

}  // namespace hm_core
