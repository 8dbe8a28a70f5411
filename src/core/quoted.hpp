// The quoted form in which a rejected text is shown inside a message: wrapped in double quotes,
// `"` and `\` escaped, tab, CR, LF and NUL as \t \r \n \0, any other non-printable character as
// \u{hex}. A byte that is not part of valid UTF-8 is shown as \x{hex}.
#pragma once

#include <string>
#include <string_view>

namespace hm_core {

std::string quoted(std::string_view text);

// `text` as it stands, but for its control characters (C0, DEL and C1), each written as the
// quoted form writes it (\n, \t, \u{1b}, ...): a text put into a line then cannot break it, nor
// start a line of its own. Quotes, backslashes, other characters and bytes that are no UTF-8
// stay as they are, so a text without controls comes back unchanged.
std::string escape_controls(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace hm_core
