#include "launcher/startup.hpp"

#include <cstdio>

#include "core/log.hpp"
#include "launcher/alert.hpp"
#include "launcher/logging.hpp"
#include "launcher/shot.hpp"

namespace hollowmere_launcher {
namespace {

constexpr std::string_view kTarget = "hollowmere_launcher";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A mode whose parts are still missing from this build says so and fails, before any log.
int not_built(std::string_view mode) {
  write(stderr, fmt::format("{} is not built yet\n", mode));
  return 1;
}

std::filesystem::path log_path_or_default(const CommandLine& command_line) {
  return command_line.log ? *command_line.log : logging::default_path();
}

// Renders the `at` stage into the PNG at `screenshot`, with no window, no install and no
// network.
int screenshot_mode(const CommandLine& command_line) {
  return run_logged(log_path_or_default(command_line), [&] { return shot::run(command_line); });
}

// Drives the window from the demo script, or holds one stage still. The window plugs in here:
//   return run_logged(log_path_or_default(command_line), [&] { ...app::run with the demo... });
int demo_mode(const CommandLine& command_line) {
  (void)command_line;
  return not_built("the demo");
}

// The update run behind the window. `handover` is every argument after the program name, for a
// relaunch or a hand-over to the installed copy.
int normal_run(const CommandLine& command_line, std::span<const std::string> handover) {
  (void)handover;
  // Until the install layout exists, the log goes beside the executable; with it, the default
  // becomes "logs/hollowmere-launcher.log" under the layout's data root.
  const std::filesystem::path log_path = log_path_or_default(command_line);
  (void)log_path;
  return not_built("the normal run");
}

}  // namespace

Mode choose_mode(const CommandLine& command_line) {
  if (command_line.screenshot) return Mode::Screenshot;
  if (command_line.demo) return Mode::Demo;
  return Mode::NormalRun;
}

int run_program(std::span<const std::string> arguments) {
  auto parsed = parse_command_line(arguments);
  if (!parsed) {
    // The log is not started yet: a bad command line goes to standard error alone.
    write(stderr, fmt::format("{}\n\n{}\n", parsed.error().to_string(), usage()));
    return 1;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    write(stdout, fmt::format("{}\n", usage()));
    return 0;
  }
  const CommandLine& command_line = std::get<CommandLine>(*parsed);
  switch (choose_mode(command_line)) {
    case Mode::Screenshot:
      return screenshot_mode(command_line);
    case Mode::Demo:
      return demo_mode(command_line);
    case Mode::NormalRun:
      return normal_run(command_line, arguments);
  }
  return 1;
}

int run_logged(const std::filesystem::path& log_path, const std::function<Outcome()>& mode) {
  logging::start_logging(log_path);
  return finish(mode(), log_path);
}

int finish(const Outcome& outcome, const std::filesystem::path& log_path) {
  if (outcome.code == 0) return 0;
  if (outcome.error) hm_core::log::error(kTarget, "{}", outcome.error->to_string());
  if (outcome.code == 2) alert::show(outcome.error ? outcome.error->to_string() : "", log_path);
  return 1;
}

}  // namespace hollowmere_launcher
