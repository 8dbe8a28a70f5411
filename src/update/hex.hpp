// Lowercase hexadecimal text of bytes, as every digest, key and signature in the documents is
// written: two digits a byte, first byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hm_update::hex {

// The value of each lowercase hexadecimal digit, 0xFF for every other byte. A table, because
// every file entry of a manifest or record is parsed through here.
inline constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

// Reads exactly 2 * out.size() lowercase digits into `out`; false (with `out` undefined) for any
// other length or any other character.
inline bool read(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  std::uint8_t invalid = 0;  // collects the 0xF0 bits a non-digit brings
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t high = kValues[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    invalid |= high | low;
    out[i] = static_cast<std::uint8_t>(high << 4 | (low & 0x0F));
  }
  return (invalid & 0xF0) == 0;
}

// Writes the 2 * bytes.size() digits at `out`, which has room for them.
inline void write(std::span<const std::uint8_t> bytes, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t byte : bytes) {
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0xF];
  }
}

}  // namespace hm_update::hex
