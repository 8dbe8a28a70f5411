/*
 * Looks up file sizes by path or relative to a folder kept open, and asks the kernel to back a
 * buffer's pages early. The path and folder lookups share one rule for what counts as a regular
 * file. A HeldFolder owns one descriptor, with -1 marking a moved-from object that has nothing to
 * close.
 */
#include "platform/file_status.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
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

void fill_in_pages(char* memory, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start is rounded up and the end down, so that only pages lying wholly inside the buffer
  // are touched. With 4096-byte pages, memory at 4100 and 10000 bytes, the range runs from 8192 to
  // 12288: one page.
  const auto start = (reinterpret_cast<std::uintptr_t>(memory) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(memory) + size) / page * page;
  if (end <= start) return;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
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
  // Without this test, assigning a folder to itself would close the handle it is meant to keep.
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
