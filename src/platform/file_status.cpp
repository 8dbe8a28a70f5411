#include "platform/file_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace hm_platform {
namespace {

std::optional<std::uint64_t> size_of_regular(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return size_of_regular(status);
}

std::optional<HeldFolder> HeldFolder::open(const std::filesystem::path& path) {
  const int handle = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return std::nullopt;
  return HeldFolder(handle);
}

std::optional<HeldFolder> HeldFolder::open(const char* relative) const {
  const int handle = ::openat(handle_, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return std::nullopt;
  return HeldFolder(handle);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (handle_ >= 0) ::close(handle_);
}

std::optional<std::uint64_t> HeldFolder::regular_file_size(const char* relative) const {
  struct stat status {};
  if (::fstatat(handle_, relative, &status, 0) != 0) return std::nullopt;
  return size_of_regular(status);
}

}  // namespace hm_platform
