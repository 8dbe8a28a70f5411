/*
 * Turns the file system's free block count into bytes, capping the product instead of letting it
 * wrap.
 */
#include "platform/file_system.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

namespace hm_platform {

hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) {
    return hm_core::fail(hm_core::system_error(
        fmt::format("asking how much room is left on {}", path.native()), errno));
  }
  const std::uint64_t blocks = status.f_bavail;
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero. The division below
  // tests for overflow before multiplying.
  const std::uint64_t block_size = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  if (block_size != 0 && blocks > kMost / block_size) return kMost;
  return blocks * block_size;
}

}  // namespace hm_platform
