// A version parses only from its own canonical text, and the value survives the trip back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto version = hm_core::Version::parse(text);
  if (!version) {
    if (version.error().to_string().empty()) std::abort();
    return 0;
  }
  if (version->to_string() != text) std::abort();
  const auto again = hm_core::Version::create(version->year(), version->month(), version->day(),
                                              version->ordinal());
  if (!again || *again != *version) std::abort();
  return 0;
}
