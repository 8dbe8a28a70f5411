// Reading UTF-8 one character at a time, for code that walks text it did not check first.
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

}  // namespace hm_core
