#include "platform/file_status.hpp"

#include <sys/stat.h>

namespace hm_platform {

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace hm_platform
