// A modal error dialog with one "OK" button, for failures that have no window to be shown in.
// The system's own dialog programs draw it: zenity, else kdialog, else xmessage, found on PATH
// and given the text as one argument (never through a shell).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hm_platform {

// Shows `text` (UTF-8) under `title` and returns once the player has dismissed it, with its
// button or by closing it through the window manager. The dialog program is given a UTF-8
// locale when the inherited one is not, and xmessage, which does not wrap, gets the text
// wrapped at 60 characters. Fails with "showing a message box through zenity, kdialog or
// xmessage" over the system's reason when none is on PATH, "showing a message box through {}"
// (the program) when it cannot be started, and "{} exited with {}: {}" (the program, its exit
// status, its trimmed error output) when it ends unsuccessfully. Blocks the calling thread.
hm_core::Result<void> show_error_dialog(std::string_view title, std::string_view text);

// `text` with every line longer than `columns` characters broken into lines of at most that
// many: at the last space that fits (the space gives way to the break), else after `columns`
// characters. Characters are counted as UTF-8 sequences, and none is ever split. Line breaks
// already there are kept.
std::string wrap_text(std::string_view text, std::size_t columns);

// The environment changes ("NAME=value") that give a program started now a UTF-8 character
// locale: none when LC_ALL, else LC_CTYPE, else LANG already names an installed UTF-8 locale;
// else LC_ALL=C.UTF-8 when LC_ALL is set, LC_CTYPE=C.UTF-8 when it is not (so the program's
// language stays the player's).
std::vector<std::string> utf8_locale_environment();

}  // namespace hm_platform
