// Lowercase hexadecimal text of bytes, as every digest, key and signature in the documents is
// written: two digits a byte, first byte first.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace hm_wire::hex {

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
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight digits at a time, each byte of a word on its own (no sum carries into the next):
    // a digit is 0x30-0x39 or 0x61-0x66, and its value is its low four bits, plus 9 for a letter.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // The high bit of each byte of the result says whether that byte of `w` is at least `k`;
    // valid only for bytes below 0x80.
    const auto at_least = [](std::uint64_t w, std::uint8_t k) {
      return (w + (0x80 - k) * kOnes) & kHigh;
    };
    for (; 2 * i + 8 <= text.size(); i += 4) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + 2 * i, sizeof w);
      if ((w & kHigh) != 0) return false;
      const std::uint64_t digit = at_least(w, '0') & ~at_least(w, '9' + 1);
      const std::uint64_t letter = at_least(w, 'a') & ~at_least(w, 'f' + 1);
      if ((digit | letter) != kHigh) return false;
      const std::uint64_t values = (w & 0x0F * kOnes) + (letter >> 7) * 9;
      // Byte 2k of the packed word is digit 2k's value shifted up, then digit 2k + 1's.
      const std::uint64_t packed = (values << 4) | (values >> 8);
      for (std::size_t k = 0; k < 4; ++k) {
        out[i + k] = static_cast<std::uint8_t>(packed >> (16 * k));
      }
    }
  }
  std::uint8_t invalid = 0;  // collects the 0xF0 bits a non-digit brings
  for (; i < out.size(); ++i) {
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

}  // namespace hm_wire::hex
