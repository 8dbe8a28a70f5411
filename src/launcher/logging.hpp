// The launcher's log: one plain-text file that each run appends to, read after the fact by the
// player or support. Every module logs through hm_core::log with its own target; this module
// decides, once per process, where those lines go, which are kept and how they look:
//
//   [2026-12-15T10:40:40Z INFO  hollowmere_launcher::flow] checking the install
//
// SPDLOG_LEVEL replaces the default filter (info; the graphics stack underneath, the "gl", "egl"
// and "opengl" targets, at warn; our own GPU module at info like the rest) in spdlog's syntax,
// e.g. "warn,hm_update::client=info". HOLLOWMERE_LOG_STYLE is "always", "never" or anything
// else for colour only on a terminal; a non-empty NO_COLOR also turns colour off unless
// "always" is asked for.
//
// Sections: the calls start-up makes, then the pieces, for tests.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace hollowmere_launcher::logging {

// ---------------------------------------------------------------------------------------------
// The calls start-up makes

// Installs the process-wide log writing to `path` (appended to; its folder made when missing),
// or to standard error when the file cannot be had, and says which in the log's first line.
// Never fails. Call once, on the main thread, before other threads log.
void start_logging(const std::filesystem::path& path);

// "hollowmere-launcher.log" beside the running executable, or in the working directory when
// the executable cannot be found. Never fails.
std::filesystem::path default_path();

// ---------------------------------------------------------------------------------------------
// The pieces, for tests

// The log's name beside `executable`; the bare name when the path has no folder part.
std::filesystem::path path_beside(const std::filesystem::path& executable);

// Info and above; the graphics stack underneath ("gl", "egl", "opengl" and below) at warn. Our
// own hollowmere_launcher::gpu lines, the adapter line among them, are ordinary info.
hm_core::log::Filter default_filter();
// The filter from SPDLOG_LEVEL's value (null or empty when unset).
hm_core::log::Filter filter_from(const char* spdlog_level);

enum class Colour { Always, Never, Automatic };
// From HOLLOWMERE_LOG_STYLE's and NO_COLOR's values (null when unset).
Colour colour_from(const char* style, const char* no_color);

// One log line, ending in a line feed; with terminal colours when `colour` is set. The control
// characters of `message` are escaped (core/quoted.hpp), so it stays one line whatever it holds.
std::string format_line(std::chrono::sys_seconds time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour);

}  // namespace hollowmere_launcher::logging
