#include "core/quoted.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "core/utf8.hpp"

namespace hm_core {
namespace {

bool printable(char32_t c) {
  // C0 and C1 controls, DEL, and the invisible separators and format marks a reader would miss.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return false;
  }
  return true;
}

// A character the quoted form does not show as it is, as the quoted form writes it.
void append_escaped(std::string& out, char32_t c) {
  switch (c) {
    case U'"':
      out += "\\\"";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decode_utf8(text, i);
    if (!decoded) {
      out += fmt::format("\\x{{{:x}}}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    const auto [c, length] = *decoded;
    if (c != U'"' && c != U'\\' && printable(c)) {
      out.append(text.substr(i, length));
    } else {
      append_escaped(out, c);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  // C0 and DEL are single bytes, and C1 is U+0080 to U+009F: 0xC2 and a byte from 0x80 to 0x9F,
  // a pair nothing else in UTF-8 contains. Bytes alone are enough to find them all.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto c1 = [&](std::size_t i) {
    return at(i) == 0xC2 && i + 1 < text.size() && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F;
  };
  std::string out;
  std::size_t plain = 0;  // where the run of bytes not yet copied begins
  for (std::size_t i = 0; i < text.size();) {
    if (at(i) < 0x20 || at(i) == 0x7F) {
      out.append(text.substr(plain, i - plain));
      append_escaped(out, at(i));
      plain = ++i;
    } else if (c1(i)) {
      out.append(text.substr(plain, i - plain));
      append_escaped(out, at(i + 1));
      plain = i += 2;
    } else {
      ++i;
    }
  }
  if (plain == 0) return std::string(text);
  out.append(text.substr(plain));
  return out;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Names are mostly ASCII: eight bytes with no high bit set are eight characters.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      // Copied rather than read through a cast pointer, since the position need not be aligned for
      // a 64-bit read.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    // The index is at a lead byte or a stray one here, because the steps above pass over whole
    // ASCII characters only.
    const auto decoded = decode_utf8(text, i);
    if (!decoded) return false;
    i += decoded->second;
  }
  return true;
}

}  // namespace hm_core
