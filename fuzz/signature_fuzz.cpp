// A signature file comes from the origin, so its reader takes any bytes: an accepted text is
// exactly what writing the parsed signature gives back, and checking any bytes against it with
// a trusted key fails with a message instead of crashing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wire/signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto file = hm_wire::SignatureFile::parse(text)) {
    if (file->to_text() != text) std::abort();
  }
  static const hm_wire::Trust trust = *hm_wire::Trust::parse(std::array<std::string_view, 1>{
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"});
  const auto checked = trust.check("channel/stable/macos-arm64.json",
                                   "/channel/stable/macos-arm64.json", "{}\n", std::string(text));
  if (checked || checked.error().error.to_string().empty()) std::abort();
  return 0;
}
