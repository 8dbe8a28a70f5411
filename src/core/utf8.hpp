// Reading UTF-8 one character at a time, for code that walks text it did not check first. The
// one place that says what well-formed UTF-8 is.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace hm_core {

// The character starting at text[i] and the number of bytes it takes, or nothing when the bytes
// there start no well-formed sequence (overlong forms, surrogates, values past U+10FFFF, cut-off
// or broken continuations). `i` must be below text.size().
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t i);

// How many bytes at text[i] one replacement character stands for where decode_utf8 finds no
// character there: the longest start of a well-formed sequence, or else the one byte (so a
// sequence cut short is one replacement, a stray byte another). Always at least 1; `i` must be
// below text.size().
std::size_t ill_formed_utf8_length(std::string_view text, std::size_t i);

}  // namespace hm_core
