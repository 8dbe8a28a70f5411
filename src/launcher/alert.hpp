// The message box: how a failure that has no window reaches the player, with the log's path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hollowmere_launcher::alert {

// `message` cut to at most 1000 bytes at a character boundary, then "\n\nThe log is at {}".
std::string dialog_text(std::string_view message, const std::filesystem::path& log_path);

// `text` as an AppleScript string literal: quotes and backslashes escaped, line feeds as \n,
// carriage returns dropped, everything else as it is.
std::string applescript_string(std::string_view text);

// Shows the failure in a modal dialog titled "Hollowmere" with one "OK" button and returns once
// the player has dismissed it. Never fails: a dialog that cannot be shown is logged (target
// hollowmere_launcher::alert) and the caller goes on as before. Blocks the calling thread.
void show(std::string_view message, const std::filesystem::path& log_path);

}  // namespace hollowmere_launcher::alert
