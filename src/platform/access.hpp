// Asking the operating system what the current user may do with a path, without touching it.
#pragma once

#include <filesystem>

namespace hm_platform {

// Whether the current user may write into `path` (an access check with the real user's
// identity; nothing is created). A path that does not exist, or any failure, answers false.
// Safe on any thread.
bool may_write(const std::filesystem::path& path);

// Whether the current user may execute `path` (symbolic links followed), checked with the
// effective identity, as starting a program is. A path that does not exist, or any failure,
// answers false. Safe on any thread.
bool may_run(const std::filesystem::path& path);

}  // namespace hm_platform
