#include "core/pending_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace hm_core {
namespace {

std::shared_ptr<spdlog::logger> writer_log() {
  return hm_core::log::logger("hm_core::pending_file");
}

// Writes every byte and flushes the file to the disk before closing it: without the flush a power
// cut soon after the rename can leave an empty or partial file in place of both versions.
int write_synced(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int failure = 0;
  for (const char* at = bytes.data(); failure == 0 && at != bytes.data() + bytes.size();) {
    const ssize_t n = ::write(fd, at, static_cast<std::size_t>(bytes.data() + bytes.size() - at));
    if (n >= 0) {
      at += n;
    } else if (errno != EINTR) {
      failure = errno;
    }
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

// Makes a rename in `folder` durable. The renamed file's bytes are already on the disk, so a
// failure here can only lose the new name, never leave a partial file: it is worth a warning.
void sync_folder(const std::filesystem::path& folder, const std::filesystem::path& placed) {
  const auto& name = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int failure = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0) failure = errno;
    ::close(fd);
  }
  if (failure != 0) {
    writer_log()->warn("{} is in place, but its folder could not be flushed to the disk: {}",
                       placed.string(), std::strerror(failure));
  }
}

}  // namespace

std::filesystem::path PendingFile::temporary_for(const std::filesystem::path& final_path) {
  return std::filesystem::path(fmt::format("{}.{}.part", final_path.string(), ::getpid()));
}

PendingFile::PendingFile(std::filesystem::path temporary, std::filesystem::path final_path)
    : temporary_(std::move(temporary)), final_(std::move(final_path)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
  if (!committed_) clean_up();
}

void PendingFile::clean_up() noexcept {
  if (::unlink(temporary_.c_str()) == 0 || errno == ENOENT) return;
  const int failure = errno;
  try {
    writer_log()->warn("{} was left behind by a write that failed: {}", temporary_.string(),
                       std::strerror(failure));
  } catch (...) {
    // The clean-up never fails, not even when logging does.
  }
}

Result<PendingFile> PendingFile::write(const std::filesystem::path& final_path,
                                       std::string_view bytes) {
  const auto parent = final_path.parent_path();
  if (!parent.empty()) {
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    if (code) return fail(system_error(fmt::format("creating {}", parent.string()), code));
  }
  PendingFile file(temporary_for(final_path), final_path);
  if (const int failure = write_synced(file.temporary_, bytes); failure != 0) {
    return fail(system_error(fmt::format("writing {}", file.temporary_.string()), failure));
  }
  return file;
}

Result<void> PendingFile::commit(PendingFile file) {
  if (::rename(file.temporary_.c_str(), file.final_.c_str()) != 0) {
    const int failure = errno;
    return fail(
        system_error(fmt::format("renaming {} into place", file.temporary_.string()), failure));
  }
  file.committed_ = true;
  sync_folder(file.final_.parent_path(), file.final_);
  return {};
}

}  // namespace hm_core
