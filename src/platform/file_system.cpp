#include "platform/file_system.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

namespace hm_platform {
namespace {

struct Descriptor {
  int fd = -1;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes all of `bytes`, repeating writes cut short by a signal.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, bytes, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path) {
  struct statvfs status {};
  if (::statvfs(path.c_str(), &status) != 0) {
    return hm_core::fail(hm_core::system_error(
        fmt::format("asking how much room is left on {}", path.native()), errno));
  }
  const std::uint64_t blocks = status.f_bavail;
  const std::uint64_t block_size = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  if (block_size != 0 && blocks > kMost / block_size) return kMost;
  return blocks * block_size;
}

hm_core::Result<void> copy_file(const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  const auto reason = [] { return hm_core::fail(hm_core::Error(std::strerror(errno))); };
  Descriptor source{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (source.fd < 0) return reason();
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return reason();
  Descriptor target{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
  if (target.fd < 0) return reason();

  // The kernel copies without passing the bytes through this process where it can.
  bool in_kernel = true;
  for (;;) {
    if (in_kernel) {
      const ssize_t copied =
          ::copy_file_range(source.fd, nullptr, target.fd, nullptr, std::size_t{1} << 30, 0);
      if (copied > 0) continue;
      if (copied == 0) break;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return reason();
      }
      in_kernel = false;  // and carry on from wherever the offsets now stand
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
      const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return reason();
      }
      if (got == 0) break;
      if (!write_all(target.fd, buffer.data(), static_cast<std::size_t>(got))) return reason();
    }
    break;
  }
  const int fd = target.fd;
  target.fd = -1;
  if (::close(fd) != 0) return reason();
  return {};
}

hm_core::Result<void> make_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) {
    return hm_core::fail(
        hm_core::system_error(fmt::format("making {} runnable", path.native()), errno));
  }
  return {};
}

}  // namespace hm_platform
