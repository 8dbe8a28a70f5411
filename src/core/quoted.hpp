// The quoted form in which a rejected text is shown inside a message: wrapped in double quotes,
// `"` and `\` escaped, tab, CR, LF and NUL as \t \r \n \0, any other non-printable character as
// \u{hex}. A byte that is not part of valid UTF-8 is shown as \x{hex}.
#pragma once

#include <string>
#include <string_view>

namespace hm_core {

std::string quoted(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace hm_core
