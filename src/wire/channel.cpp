/*
 * Converts a channel to its text and back, accepting only the exact spellings.
 */
#include "wire/channel.hpp"

#include <fmt/format.h>

#include "core/quoted.hpp"

namespace hm_wire {

std::string_view to_string(Channel channel) {
  // Whatever is not Stable reads as "test", so a further enumerator would need its own case here.
  return channel == Channel::Stable ? "stable" : "test";
}

hm_core::Result<Channel> parse_channel(std::string_view text) {
  if (text == "stable") return Channel::Stable;
  if (text == "test") return Channel::Test;
  return hm_core::fail(
      fmt::format("{} is no channel: they are stable and test", hm_core::quoted(text)));
}

}  // namespace hm_wire
