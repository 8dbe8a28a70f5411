// The JSON grammar itself, apart from the reader: the number grammar the reader checks tokens
// with, and a strict scanner that finds and names the first syntax error of a text. simdjson
// reports syntax errors by kind only, sometimes far from their cause (a stray character after
// the document reads as an unclosed object), so the reader runs this scanner once over a text it
// could not read to say what is wrong and where. Nothing here allocates beyond the scanner's
// stack of open containers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace hm_wire::json::syntax {

// Documents here nest three levels; anything far deeper is refused before it can exhaust a stack.
inline constexpr std::size_t kMaxDepth = 128;

// JSON's four whitespace characters.
constexpr bool whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class NumberKind { Invalid, Integer, Fractional };

// The JSON number grammar over text[i..]; `end` receives the offset after the number. A number
// followed by anything but the end, whitespace, `,`, `]` or `}` is Invalid.
NumberKind scan_number(std::string_view text, std::size_t i, std::size_t& end);

// Where a text stops being JSON, and the reason in this reader's words.
struct SyntaxError {
  std::size_t offset;
  const char* message;
};

// The first syntax error of `text` read as one JSON document (any root, nesting at most
// kMaxDepth deep, strings of well-formed UTF-8), or nothing when it is well-formed.
std::optional<SyntaxError> first_syntax_error(std::string_view text);

}  // namespace hm_wire::json::syntax
