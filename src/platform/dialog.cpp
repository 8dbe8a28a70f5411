#include "platform/dialog.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace hm_platform {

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
    // The button returns 0 when pressed; Return presses it.
    arguments = {"-title", std::string(title), "-buttons", "OK:0", "-default",
                 "OK",     "-center",          shown};
  } else {
    return hm_core::fail(
        hm_core::system_error("showing a message box through zenity, kdialog or xmessage", ENOENT));
  }
  auto exited = run_and_wait(*program, arguments);
  if (!exited) {
    return hm_core::fail(
        std::move(exited.error()).context(fmt::format("showing a message box through {}", name)));
  }
  if (!exited->success) {
    return hm_core::fail(
        fmt::format("{} exited with {}: {}", name, exited->status_text, exited->error_output));
  }
  return {};
}

}  // namespace hm_platform
