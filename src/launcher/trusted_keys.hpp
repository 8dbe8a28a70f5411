// The public keys a launcher build trusts to sign its releases, set when the program is built
// (HM_TRUSTED_KEYS) and nowhere else: nothing on the command line or in the environment can
// change them or turn the checking off. Each program defines this itself (a source generated for
// it), so that a test build of the same launcher can trust test keys; the same source puts them
// in the executable as a record (wire/launcher_keys_record.hpp) for tools to read.
#pragma once

#include <span>
#include <string_view>

namespace hollowmere_launcher {

// The keys' texts, 64 lowercase hexadecimal digits each; empty when releases are not checked.
std::span<const std::string_view> trusted_keys();

}  // namespace hollowmere_launcher
