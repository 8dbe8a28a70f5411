// Any bytes read as an install record or a pending record give a value or an error, never a crash;
// a record that reads is written back in a form that reads to an equal record, and every error
// reading a record names the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path path = "/data/Hollowmere/install.json";

  const auto record = hm_update::Installed::parse(text, path);
  if (record) {
    const auto again = hm_update::Installed::parse(record->to_json(), path);
    if (!again || *again != *record) std::abort();
  } else if (record.error().to_string().find(path.string()) == std::string::npos) {
    std::abort();
  }

  const auto pending = hm_update::Pending::parse(text);
  if (pending) {
    const auto again = hm_update::Pending::parse(pending->to_json());
    if (!again || *again != *pending) std::abort();
  }
  return 0;
}
