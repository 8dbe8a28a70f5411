/*
 * Asks the file system for free space and name lengths through statvfs and pathconf, turning their
 * special cases into plain numbers. Nothing is cached, so each call asks again.
 */
#include "platform/volume.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>

namespace hm_platform {

hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) {
    return hm_core::fail(hm_core::system_error(
        fmt::format("asking how much room is left on {}", path.native()), errno));
  }
  const std::uint64_t blocks = status.f_bavail;
  // f_bavail counts units of f_frsize; f_bsize stands in when that is zero. With 4096-byte units,
  // 1000 blocks give 4,096,000 bytes.
  const std::uint64_t block_size = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  // Dividing first finds an overflow before the multiplication could wrap, and the zero test keeps
  // the division valid.
  if (block_size != 0 && blocks > kMost / block_size) return kMost;
  return blocks * block_size;
}

namespace {

// One limit of pathconf: nullopt with errno set on failure, the largest value where there is none.
std::optional<std::size_t> limit(const std::filesystem::path& folder, int name) {
  // pathconf returns -1 both for an error and for no limit, and leaves errno alone in the second
  // case, so errno must be cleared first.
  errno = 0;
  const long most = ::pathconf(folder.c_str(), name);
  if (most >= 0) return static_cast<std::size_t>(most);
  if (errno == 0) return std::numeric_limits<std::size_t>::max();
  return std::nullopt;
}

}  // namespace

hm_core::Result<NameLimits> name_limits(const std::filesystem::path& folder) {
  const auto name = limit(folder, _PC_NAME_MAX);
  // The second question is skipped after a failure, so errno still holds the first one's reason. A
  // reported path limit of 4096 becomes 4095 usable bytes.
  const auto path = name ? limit(folder, _PC_PATH_MAX) : std::nullopt;
  if (!name || !path) {
    return hm_core::fail(hm_core::system_error(
        fmt::format("asking how long a name may be in {}", folder.native()), errno));
  }
  // The system's figure counts the terminating NUL.
  return NameLimits{*name, *path > 0 ? *path - 1 : 0};
}

}  // namespace hm_platform
