// The release channels a launcher can follow.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace hm_wire {

enum class Channel { Stable, Test };

// "stable" or "test".
std::string_view to_string(Channel channel);
// Exact, case-sensitive; fails with "{} is no channel: they are stable and test".
hm_core::Result<Channel> parse_channel(std::string_view text);

}  // namespace hm_wire
