// The channel pointer and release manifest readers take any bytes. An accepted document writes
// back to text that reads as the same document. The reading layer agrees with nlohmann's
// validator on what is JSON, apart from its own nesting limit and object-or-array root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "wire/json.hpp"
#include "wire/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto pointer = hm_wire::ChannelPointer::from_json(text)) {
    if (hm_wire::ChannelPointer::from_json(pointer->to_json()) != pointer) std::abort();
  }
  if (const auto release = hm_wire::Release::from_json(text)) {
    const auto written = release->to_json();
    if (!written || hm_wire::Release::from_json(*written) != release) std::abort();
  }

  const auto skipped =
      hm_wire::json::read_document(text, [](hm_wire::json::Value& root) { return root.skip(); });
  // nlohmann's lexer reads a NUL byte as the end of the input; JSON allows none anywhere.
  const bool valid = text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
  if (skipped && !valid) std::abort();
  if (!skipped) {
    const auto& message = skipped.error().message();
    if (message.find(" at line ") == std::string::npos) std::abort();
    if (valid && message.find("nests arrays and objects too deeply") == std::string::npos &&
        message.find("expected an object") == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
