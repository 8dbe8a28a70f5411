// A modal error dialog with one "OK" button, for failures that have no window to be shown in.
// The system's own dialog programs draw it: zenity, else kdialog, else xmessage, found on PATH
// and given the text as one argument (never through a shell).
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace hm_platform {

// Shows `text` under `title` and returns once the player has dismissed it. Fails with
// "showing a message box through zenity, kdialog or xmessage" over the system's reason when
// none is on PATH, "showing a message box through {}" (the program) when it cannot be started,
// and "{} exited with {}: {}" (the program, its exit status, its trimmed error output) when it
// ends unsuccessfully. Blocks the calling thread.
hm_core::Result<void> show_error_dialog(std::string_view title, std::string_view text);

}  // namespace hm_platform
