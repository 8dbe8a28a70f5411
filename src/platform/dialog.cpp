#include "platform/dialog.hpp"

#include <fmt/format.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace hm_platform {
namespace {

// xmessage draws each line as it is, so a long failure would make a window wider than the
// screen; 60 characters fit a small screen in any of the fonts it is given.
constexpr std::size_t kXmessageColumns = 60;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset just past the first `count` characters of `line`, or its size.
std::size_t after_characters(std::string_view line, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < line.size() && seen < count; ++seen) {
    ++at;
    while (at < line.size() && continuation(line[at])) ++at;
  }
  return at;
}

void wrap_line(std::string_view line, std::size_t columns, std::string& wrapped) {
  for (;;) {
    const std::size_t fits = after_characters(line, columns);
    if (fits == line.size()) break;
    // A space just past the last character that fits still ends a full line.
    const std::size_t space = line.rfind(' ', fits);
    if (space != std::string_view::npos && space > 0) {
      wrapped.append(line.substr(0, space)) += '\n';
      line.remove_prefix(space + 1);
    } else {
      wrapped.append(line.substr(0, fits)) += '\n';
      line.remove_prefix(fits);
    }
  }
  wrapped.append(line);
}

bool names_utf8_locale(const char* name) {
  const locale_t locale = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return false;  // not installed: the program gets "C"
  const bool utf8 = std::strcmp(::nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
  ::freelocale(locale);
  return utf8;
}

const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Xt's warnings ("Warning: Missing charsets in String to FontSet conversion") come with a
// dialog that works; its errors, and every other program's complaints, do not.
bool only_warnings(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, end);
    if (!line.empty() && !line.starts_with("Warning: ")) return false;
    output.remove_prefix(std::min(end + 1, output.size()));
  }
  return true;
}

}  // namespace

std::string wrap_text(std::string_view text, std::size_t columns) {
  std::string wrapped;
  wrapped.reserve(text.size() + text.size() / std::max<std::size_t>(columns, 1));
  for (;;) {
    const std::size_t end = text.find('\n');
    wrap_line(text.substr(0, end), std::max<std::size_t>(columns, 1), wrapped);
    if (end == std::string_view::npos) return wrapped;
    wrapped += '\n';
    text.remove_prefix(end + 1);
  }
}

std::vector<std::string> utf8_locale_environment() {
  // The order in which the C library picks the character locale.
  const char* all = set_variable("LC_ALL");
  const char* chosen = all != nullptr ? all : set_variable("LC_CTYPE");
  if (chosen == nullptr) chosen = set_variable("LANG");
  if (names_utf8_locale(chosen != nullptr ? chosen : "C")) return {};
  return {all != nullptr ? "LC_ALL=C.UTF-8" : "LC_CTYPE=C.UTF-8"};
}

hm_core::Result<void> show_error_dialog(std::string_view title, std::string_view text) {
  const std::string shown(text);
  std::vector<std::string> arguments;
  std::string name;
  std::optional<std::filesystem::path> program;
  if ((program = find_on_path("zenity"))) {
    name = "zenity";
    // --no-markup: the text is shown as it is, "<" and "&" included. One "--text=" argument,
    // so a text that starts with "-" cannot be taken for an option.
    arguments = {"--error", "--no-markup", fmt::format("--title={}", title), "--ok-label=OK",
                 "--text=" + shown};
  } else if ((program = find_on_path("kdialog"))) {
    name = "kdialog";
    arguments = {"--title", std::string(title), "--error", shown};
  } else if ((program = find_on_path("xmessage"))) {
    name = "xmessage";
    // The button returns 0 when pressed; Return presses it. Without "international" xmessage
    // reads the text as Latin-1 whatever the locale says.
    arguments = {"-xrm",     "*international: true", "-title", std::string(title),
                 "-buttons", "OK:0",                 "-default", "OK",
                 "-center",  wrap_text(shown, kXmessageColumns)};
  } else {
    return hm_core::fail(
        hm_core::system_error("showing a message box through zenity, kdialog or xmessage", ENOENT));
  }
  // All three read their arguments in the locale's character set.
  const std::vector<std::string> environment = utf8_locale_environment();
  auto exited = run_and_wait(*program, arguments, environment);
  if (!exited) {
    return hm_core::fail(
        std::move(exited.error()).context(fmt::format("showing a message box through {}", name)));
  }
  // Closed through the window manager rather than its button: status 1 and nothing to say.
  const bool closed =
      exited->status_text == "exit status: 1" && only_warnings(exited->error_output);
  if (!exited->success && !closed) {
    return hm_core::fail(
        fmt::format("{} exited with {}: {}", name, exited->status_text, exited->error_output));
  }
  return {};
}

}  // namespace hm_platform
