#include "launcher/alert.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "platform/dialog.hpp"

namespace hollowmere_launcher::alert {
namespace {

constexpr std::string_view kTarget = "hollowmere_launcher::alert";
constexpr std::size_t kMessageBytes = 1000;

std::string_view cut(std::string_view message) {
  if (message.size() <= kMessageBytes) return message;
  std::size_t end = kMessageBytes;
  // Back to the start of the character that straddles the cut, so none is split.
  while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80) --end;
  return message.substr(0, end);
}

}  // namespace

std::string dialog_text(std::string_view message, const std::filesystem::path& log_path) {
  return fmt::format("{}\n\nThe log is at {}", cut(message), log_path.string());
}

std::string applescript_string(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        literal += "\\\"";
        break;
      case '\\':
        literal += "\\\\";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':
        break;
      default:
        literal += c;
    }
  }
  literal += '"';
  return literal;
}

void show(std::string_view message, const std::filesystem::path& log_path) {
  const std::string text = dialog_text(message, log_path);
  hm_core::log::info(kTarget, "showing {} in a message box, there being no window to draw it in",
                     hm_core::quoted(text));
  // The dialog programs take the text as it is; Windows line ends become single breaks there
  // too, as the AppleScript literal makes them.
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    if (c != '\r') shown += c;
  }
  if (auto shown_ok = hm_platform::show_error_dialog("Hollowmere", shown); !shown_ok) {
    hm_core::log::error(kTarget, "{}", shown_ok.error().to_string());
  }
}

}  // namespace hollowmere_launcher::alert
