// What the launcher's own process asks of the system: where its executable is, its working
// folder, its environment, its id and user, the time of day, a pause, and whether an output
// goes to a terminal. (Files are the file service's, files.hpp.)
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/files.hpp"

namespace hm_platform {

// The absolute path of the running executable, symbolic links resolved. Fails with "finding the
// running executable" over the system's reason. Safe on any thread.
hm_core::Result<std::filesystem::path> current_exe();

// `path` made absolute from this process's working folder (an absolute path stays as it is),
// lexically normalised, without a trailing separator; an empty path is the working folder
// itself. Fails with "finding the working folder" over the system's reason. Safe on any thread.
hm_core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path);

// The value of the environment variable `name`, or nullopt when it is not set (an empty value is
// returned as it is). Safe on any thread that does not change the environment.
std::optional<std::string> environment(const char* name);

// The user's home folder, from HOME; nullopt when HOME is unset or empty (an empty one would put
// the user's folders relative to wherever the launcher was started).
std::optional<std::filesystem::path> home_folder();

// This process's id.
int process_id();

// The name of this machine on its network (gethostname); "unknown" when the system gives none.
std::string host_name();

// The time of day in UTC: whole seconds since 1970 (before it, negative) and the nanoseconds
// past them, 0 to 999999999.
struct WallTime {
  std::chrono::sys_seconds seconds;
  std::uint32_t nanoseconds = 0;
};

// The system clock, for any date it can give: std::chrono::system_clock counts nanoseconds in
// 64 bits, which runs out in 2262 and wraps round to 1677. Safe on any thread.
WallTime wall_time();

// The id of the user this process acts as (its effective user), whose files it owns.
std::uint32_t user_id();

// Waits `delay`, through any signal that interrupts the wait.
void sleep_for(std::chrono::milliseconds delay);

// Whether `file` is connected to a terminal (false for files, pipes and closed files).
bool is_terminal(const File& file);

// Whether this process's standard error is connected to a terminal.
bool standard_error_is_terminal();

}  // namespace hm_platform
