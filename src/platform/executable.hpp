// What only the operating system can tell or do for the launcher's own process.
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

// The absolute path of the running executable, symbolic links resolved. Fails with "finding the
// running executable" over the system's reason. Safe on any thread.
hm_core::Result<std::filesystem::path> current_exe();

// `path` made absolute from this process's working folder (an absolute path stays as it is),
// lexically normalised, without a trailing separator; an empty path is the working folder
// itself. Fails with "finding the working folder" over the system's reason. Safe on any thread.
hm_core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// Opens `path` for appending, creating it (0666 before the umask) when missing; never
// truncates. The stream is not inherited by child processes. Fails with the system's reason.
hm_core::Result<std::FILE*> open_for_append(const std::filesystem::path& path);

// Whether `stream` is connected to a terminal (false for files, pipes and closed streams).
bool is_terminal(std::FILE* stream);

}  // namespace hm_platform
