// One status read of a path, for surveys that look at many files and must not read any twice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace hm_platform {

// The length of the regular file at `path`, symbolic links followed; nullopt when the path is
// anything else or its status cannot be read. One system call; safe on any thread.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

}  // namespace hm_platform
