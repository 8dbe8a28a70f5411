// An exclusive advisory lock on a file, held for as long as its value lives: how one launcher
// keeps a second one away from the install it is working on.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "platform/files.hpp"

namespace hm_platform {

class HeldLock {
 public:
  // Opens `path` through files() (created, 0666 before the umask, when missing; its contents
  // are never touched) and takes its lock without waiting. Nullopt when another open file holds
  // it. Fails with "opening {}" or "locking {}" over the system's reason. The file is not
  // inherited by started programs, so a game outliving its launcher never holds the lock.
  static hm_core::Result<std::optional<HeldLock>> take(const std::filesystem::path& path);

  // The lock is released when the value is dropped (its file closed), or when the process ends.
  HeldLock(HeldLock&&) noexcept = default;
  HeldLock& operator=(HeldLock&&) noexcept = default;

 private:
  explicit HeldLock(File file) : file_(std::move(file)) {}
  File file_;
};

}  // namespace hm_platform
