// PNG encoding of the pictures the launcher takes of its own screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.hpp"

namespace hm_window::png {

// The 8-bit RGBA PNG of `rgba` (top row first, width x 4 bytes a row), in memory. Fails with the
// encoder's reason, also when `rgba` holds fewer than width x height x 4 bytes.
hm_core::Result<std::string> encode_rgba(std::span<const unsigned char> rgba, std::uint32_t width,
                                         std::uint32_t height);

}  // namespace hm_window::png
