// File-system services the install engine asks of the operating system: how much room a file
// system has left, copying a file's contents into a new file, and making a file runnable.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

// The bytes available to an unprivileged user on the file system that holds `path` (blocks
// available times the block size, saturating at the largest 64-bit value). Fails with "asking
// how much room is left on {}" over the system's reason. Safe on any thread.
hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path);

// Copies the contents of the regular file `from` into a new file at `to` (permissions 0666
// before the umask). Whatever was at `to` is unlinked first, never followed, so a symbolic link
// there is replaced rather than written through. Fails with the system's reason alone; the
// caller says what it was copying. A failure may leave `to` missing or partly written.
hm_core::Result<void> copy_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `path` the permissions 0755. Fails with "making {} runnable" over the system's reason.
hm_core::Result<void> make_executable(const std::filesystem::path& path);

}  // namespace hm_platform
