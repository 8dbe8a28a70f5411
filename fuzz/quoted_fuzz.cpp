// The quoted form must accept any bytes and always produce valid UTF-8 wrapped in quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/quoted.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto shown = hm_core::quoted(text);
  if (!hm_core::is_utf8(shown) || shown.size() < 2 || shown.front() != '"') std::abort();
  return 0;
}
