// Starting the game's process and letting it go: its output appended to a file, its input from
// nowhere, in a session of its own so that it outlives the launcher and is never waited for.
//
// Log target: hollowmere_launcher::game.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "platform/files.hpp"

namespace hollowmere_launcher::game {

// The game's output file, open twice for appending: once for its standard output, once for its
// standard error. Both close when this goes; the game keeps its own copies.
struct Output {
  std::filesystem::path path;
  hm_platform::File out;
  hm_platform::File err;
};

// Opens `file` for appending twice, making its folder and the missing ones above it first;
// earlier output is kept. Fails with "opening {}" (the folder or the file) or "opening {} a
// second time", the system's reason as the cause.
hm_core::Result<Output> output(const std::filesystem::path& file);

// Starts `executable` with `arguments` exactly, in `working_directory`, standard input from the
// null device and both output streams on `output`, in its own session, and does not wait for it.
// Logs "starting {} in {}, with its output going to {}" first. Fails with "starting {}" over the
// system's reason.
hm_core::Result<void> start(const std::filesystem::path& executable,
                            const std::filesystem::path& working_directory,
                            std::span<const std::string> arguments, const Output& output);

}  // namespace hollowmere_launcher::game
