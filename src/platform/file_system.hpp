// How much room a file system has left (every other file-system call is in files.hpp).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

// The bytes available to an unprivileged user on the file system that holds `path` (blocks
// available times the block size, saturating at the largest 64-bit value). Fails with "asking
// how much room is left on {}" over the system's reason. Safe on any thread.
hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path);

}  // namespace hm_platform
