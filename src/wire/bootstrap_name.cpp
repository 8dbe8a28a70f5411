/*
 * Checks a name byte by byte and either keeps it unchanged or fails with an error quoting it.
 */
#include "wire/bootstrap_name.hpp"

#include "core/quoted.hpp"

namespace hm_wire {
namespace {

bool letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

hm_core::Result<BootstrapName> BootstrapName::parse(std::string_view text) {
  // The empty test comes first because front() needs a character. Size counts bytes, and the loop
  // starts at 1 since the first byte has the stricter rule of no punctuation.
  bool valid = !text.empty() && text.size() <= kMaxSize && letter_or_digit(text.front());
  for (std::size_t i = 1; valid && i < text.size(); ++i) {
    const char c = text[i];
    valid = letter_or_digit(c) || c == '.' || c == '_' || c == '-';
  }
  if (!valid) {
    return hm_core::fail(fmt::format(
        "{} is no bootstrap name: it is served as a filename, so it starts with a letter or a "
        "digit and holds up to {} of them, dots, underscores and dashes",
        hm_core::quoted(text), kMaxSize));
  }
  return BootstrapName(std::string(text));
}

}  // namespace hm_wire
