// What a file system allows: how much room it has left, and how long a name in it may be (every
// other file-system call is in files.hpp).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

// The bytes available to an unprivileged user on the file system that holds `path` (blocks
// available times the block size, saturating at the largest 64-bit value). Fails with "asking
// how much room is left on {}" over the system's reason. Safe on any thread.
hm_core::Result<std::uint64_t> available_space(const std::filesystem::path& path);

// How long names may be in one folder: one name, and a whole path handed to the system.
struct NameLimits {
  std::size_t name;  // bytes of one name
  std::size_t path;  // bytes of a whole path, its terminating NUL not counted
};

// The limits of the file system holding the folder `folder` (the largest value where there is
// none). Fails with "asking how long a name may be in {}" over the system's reason. Safe on any
// thread.
hm_core::Result<NameLimits> name_limits(const std::filesystem::path& folder);

}  // namespace hm_platform
