// How much room the file system holding the install has left, asked before a download starts.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace hm_update {

// The bytes available to the current user on the file system that holds `path`, saturating at
// the largest 64-bit value. Fails with "{} cannot be asked about" for a path holding a NUL byte,
// or with "asking how much room is left on {}" over the system's reason. Safe on any thread.
hm_core::Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace hm_update
