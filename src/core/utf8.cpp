#include "core/utf8.hpp"

#include <cstdint>

namespace hm_core {
namespace {

// What a lead byte promises: the sequence's length (0 for a byte no sequence starts with) and
// the range its second byte must fall in, which rules out overlong forms, surrogates and values
// past U+10FFFF. Later continuation bytes are 0x80 to 0xBF.
struct Lead {
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1};
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte >= 0xE0 && byte <= 0xEF) {
    return {3, std::uint8_t(byte == 0xE0 ? 0xA0 : 0x80), std::uint8_t(byte == 0xED ? 0x9F : 0xBF)};
  }
  if (byte >= 0xF0 && byte <= 0xF4) {
    return {4, std::uint8_t(byte == 0xF0 ? 0x90 : 0x80), std::uint8_t(byte == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes from text[i] on fit the sequence `lead` promises (its whole length when it is
// well-formed); 0 when text[i] starts none.
std::size_t fitting(std::string_view text, std::size_t i, const Lead& lead) {
  if (lead.length == 0) return 0;
  std::size_t good = 1;
  while (good < lead.length && i + good < text.size()) {
    const auto next = static_cast<std::uint8_t>(text[i + good]);
    const bool fits = good == 1 ? next >= lead.low && next <= lead.high : (next & 0xC0) == 0x80;
    if (!fits) break;
    ++good;
  }
  return good;
}

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t i) {
  const auto first = static_cast<std::uint8_t>(text[i]);
  const Lead lead = lead_of(first);
  if (lead.length == 0 || fitting(text, i, lead) != lead.length) return std::nullopt;
  static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = first & kLeadBits[lead.length];
  for (std::size_t k = 1; k < lead.length; ++k) {
    value = (value << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  }
  return std::pair{value, lead.length};
}

std::size_t ill_formed_utf8_length(std::string_view text, std::size_t i) {
  const std::size_t good = fitting(text, i, lead_of(static_cast<std::uint8_t>(text[i])));
  return good == 0 ? 1 : good;
}

}  // namespace hm_core
