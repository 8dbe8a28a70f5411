/*
 * Walks a text once from left to right against the JSON grammar, building no values, and stops at
 * the first thing that breaks it. The loop in first_syntax_error holds a cursor, a stack of the
 * containers still open and a state saying what must come next. It hands strings to scan_string,
 * which moves that cursor itself, and numbers to scan_number, which reports their end separately
 * so that a refused number is named at its first character.
 */
#include "wire/json_syntax.hpp"

#include <vector>

#include "core/utf8.hpp"

namespace hm_wire::json::syntax {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hex_digit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What may follow a number or a literal.
bool delimiter(std::string_view text, std::size_t i) {
  return i == text.size() || whitespace(text[i]) || text[i] == ',' || text[i] == ']' ||
         text[i] == '}';
}

// Needs four hex digits at i, which unicode_escape_at has checked for its callers; there is no
// bounds test here. Each digit shifts the value by four bits: 00e9 goes 0, 0, 14, 14 * 16 + 9 =
// 233.
unsigned hex4(std::string_view text, std::size_t i) {
  unsigned value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = text[i + k];
    value = value * 16 + static_cast<unsigned>(digit(c)               ? c - '0'
                                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                      : c - 'A' + 10);
  }
  return value;
}

bool unicode_escape_at(std::string_view text, std::size_t i) {
  // Six characters cover the backslash, the u and four digits. The length test runs first, so a
  // caller may ask about an offset at the end of the text.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
  for (std::size_t k = 2; k < 6; ++k) {
    if (!hex_digit(text[i + k])) return false;
  }
  return true;
}

// A string starting at the quote text[i]; on success `i` moves past the closing quote.
std::optional<SyntaxError> scan_string(std::string_view text, std::size_t& i) {
  const std::size_t open = i++;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      ++i;
      return std::nullopt;
    }
    if (c == '\\') {
      // A backslash as the last character leaves the string open, so it gets the unclosed error at
      // the opening quote.
      if (i + 1 >= text.size()) break;
      const char e = text[i + 1];
      if (e == 'u') {
        if (!unicode_escape_at(text, i))
          return SyntaxError{i, "invalid unicode escape in a string"};
        const unsigned unit = hex4(text, i + 2);
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          return SyntaxError{i, "lone surrogate in a unicode escape"};
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (!unicode_escape_at(text, i + 6)) {
            return SyntaxError{i, "lone surrogate in a unicode escape"};
          }
          const unsigned second = hex4(text, i + 8);
          if (second < 0xDC00 || second > 0xDFFF) {
            return SyntaxError{i, "lone surrogate in a unicode escape"};
          }
          i += 6;
        }
        i += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return SyntaxError{i, "invalid escape in a string"};
      }
      i += 2;
      continue;
    }
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 would
    // be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return SyntaxError{i, "control character in a string; it must be escaped"};
    }
    const auto decoded = hm_core::decode_utf8(text, i);
    if (!decoded) return SyntaxError{i, "invalid UTF-8 in a string"};
    i += decoded->second;
  }
  return SyntaxError{open, "a string is never closed"};
}

}  // namespace

NumberKind scan_number(std::string_view text, std::size_t i, std::size_t& end) {
  const std::size_t n = text.size();
  NumberKind kind = NumberKind::Integer;
  if (i < n && text[i] == '-') ++i;
  // A leading zero stands alone: 01 stops after the 0 and the delimiter test then refuses the 1.
  if (i < n && text[i] == '0') {
    ++i;
  } else if (i < n && text[i] >= '1' && text[i] <= '9') {
    while (i < n && digit(text[i])) ++i;
  } else {
    return NumberKind::Invalid;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (i >= n || !digit(text[i])) return NumberKind::Invalid;
    while (i < n && digit(text[i])) ++i;
    kind = NumberKind::Fractional;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i >= n || !digit(text[i])) return NumberKind::Invalid;
    while (i < n && digit(text[i])) ++i;
    kind = NumberKind::Fractional;
  }
  end = i;
  return delimiter(text, i) ? kind : NumberKind::Invalid;
}

std::optional<SyntaxError> first_syntax_error(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::vector<char> open;  // '{' or '[' for each container entered
  const auto skip_space = [&] {
    while (i < n && whitespace(text[i])) ++i;
  };
  enum class Want { Value, Key, AfterValue } want = Want::Value;
  for (;;) {
    skip_space();
    switch (want) {
      case Want::Value: {
        if (i == n) return SyntaxError{i, "expected a value"};
        const char c = text[i];
        if (c == '{' || c == '[') {
          // With 128 containers open, the next bracket is refused at its own offset before it is
          // pushed.
          if (open.size() == kMaxDepth) {
            return SyntaxError{i, "the document nests arrays and objects too deeply"};
          }
          open.push_back(c);
          ++i;
          skip_space();
          // An empty container is closed here because a closing bracket is not accepted after a
          // comma: [1,] fails at the ] with a value expected.
          if (i < n && text[i] == (c == '{' ? '}' : ']')) {
            ++i;
            open.pop_back();
            want = Want::AfterValue;
          } else {
            want = c == '{' ? Want::Key : Want::Value;
          }
          continue;
        }
        if (c == '"') {
          if (auto error = scan_string(text, i)) return error;
        } else if (c == '-' || digit(c)) {
          std::size_t end = i;
          if (scan_number(text, i, end) == NumberKind::Invalid) {
            return SyntaxError{i, "invalid number"};
          }
          i = end;
        } else if (c == 't' || c == 'f' || c == 'n') {
          const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
          // substr clips at the end of the text, so a cut-off literal compares unequal and
          // delimiter is never asked about an offset past the end.
          if (text.substr(i, literal.size()) != literal || !delimiter(text, i + literal.size())) {
            return SyntaxError{i, "invalid literal; expected true, false or null"};
          }
          i += literal.size();
        } else {
          return SyntaxError{i, "expected a value"};
        }
        want = Want::AfterValue;
        continue;
      }
      case Want::Key:
        if (i == n || text[i] != '"') return SyntaxError{i, "expected a key in double quotes"};
        if (auto error = scan_string(text, i)) return error;
        skip_space();
        if (i == n || text[i] != ':') return SyntaxError{i, "expected `:`"};
        ++i;
        want = Want::Value;
        continue;
      case Want::AfterValue: {
        if (open.empty()) {
          if (i != n) return SyntaxError{i, "trailing characters after the document"};
          return std::nullopt;
        }
        const char container = open.back();
        if (i < n && text[i] == ',') {
          ++i;
          want = container == '{' ? Want::Key : Want::Value;
          continue;
        }
        if (i < n && text[i] == (container == '{' ? '}' : ']')) {
          ++i;
          open.pop_back();
          // The state stays AfterValue, because the container just closed is itself a value of the
          // one around it, or the root.
          continue;
        }
        return SyntaxError{i, container == '{' ? "expected `,` or `}`" : "expected `,` or `]`"};
      }
    }
  }
}

}  // namespace hm_wire::json::syntax
