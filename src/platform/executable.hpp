// What only the operating system can tell or do for the launcher's own process.
#pragma once

#include <cstdio>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

// The absolute path of the running executable, symbolic links resolved. Fails with "finding the
// running executable" over the system's reason. Safe on any thread.
hm_core::Result<std::filesystem::path> current_exe();

// Opens `path` for appending, creating it (0666 before the umask) when missing; never
// truncates. The stream is not inherited by child processes. Fails with the system's reason.
hm_core::Result<std::FILE*> open_for_append(const std::filesystem::path& path);

// Whether `stream` is connected to a terminal (false for files, pipes and closed streams).
bool is_terminal(std::FILE* stream);

}  // namespace hm_platform
