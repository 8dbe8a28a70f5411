#include "update/free_space.hpp"

#include <fmt/format.h>

#include "platform/volume.hpp"

namespace hm_update {

hm_core::Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  // The system reads the path up to its first NUL: it would answer for another path.
  if (path.native().find('\0') != std::string::npos) {
    return hm_core::fail(fmt::format("{} cannot be asked about", path.native()));
  }
  return hm_platform::available_space(path);
}

}  // namespace hm_update
