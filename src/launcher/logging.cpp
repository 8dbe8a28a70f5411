#include "launcher/logging.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"

namespace hollowmere_launcher::logging {
namespace {

using hm_core::log::Level;

constexpr std::string_view kTarget = "hollowmere_launcher::logging";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::err:
    case Level::critical:
      return "ERROR";
    case Level::off:
    case Level::n_levels:
      break;
  }
  return "OFF";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[36m";  // cyan
    case Level::debug:
      return "\x1b[34m";  // blue
    case Level::info:
      return "\x1b[32m";  // green
    case Level::warn:
      return "\x1b[33m";  // yellow
    default:
      return "\x1b[31m";  // red
  }
}

// Writes whole lines, each at once, to the log file or, without one, to standard error, so a
// line is never split between threads and the log is complete up to the last record when the
// process ends abruptly.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::optional<hm_platform::File> file, bool colour)
      : file_(std::move(file)), colour_(colour) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The record's own time is spdlog's, a system_clock count of nanoseconds that runs out in
    // 2262; the line is written as the record is made, so its time is read here instead.
    const std::string line = format_line(hm_platform::wall_time().seconds, msg.level,
                                         {msg.logger_name.data(), msg.logger_name.size()},
                                         {msg.payload.data(), msg.payload.size()}, colour_);
    if (file_) {
      // A line that cannot be written has nowhere else to go.
      (void)file_->write(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  void flush_() override {
    if (!file_) std::fflush(stderr);
  }
  // The line form is fixed: patterns and formatters set from elsewhere do not apply.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::optional<hm_platform::File> file_;
  bool colour_;
};

// Whether lines get colours, on `file` or, without one, on standard error.
bool use_colour(Colour choice, const hm_platform::File* file) {
  switch (choice) {
    case Colour::Always:
      return true;
    case Colour::Never:
      return false;
    case Colour::Automatic:
      return file ? hm_platform::is_terminal(*file) : hm_platform::standard_error_is_terminal();
  }
  return false;
}

// The log file, opened for appending with its folder made first.
hm_core::Result<hm_platform::File> open_log(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = hm_platform::files().make_folders(folder); !made) {
      return hm_core::fail(
          std::move(made.error()).context(fmt::format("making {}", folder.string())));
    }
  }
  // Closed on exec by the service's own open, so the game started later does not hold it.
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::append);
  if (!file) {
    return hm_core::fail(
        std::move(file.error()).context(fmt::format("opening the log at {}", path.string())));
  }
  return std::move(*file);
}

}  // namespace

std::filesystem::path path_beside(const std::filesystem::path& executable) {
  const std::filesystem::path name = "hollowmere-launcher.log";
  const std::filesystem::path folder = executable.parent_path();
  return folder.empty() ? name : folder / name;
}

std::filesystem::path default_path() {
  auto executable = hm_platform::current_exe();
  return executable ? path_beside(*executable) : path_beside({});
}

hm_core::log::Filter default_filter() {
  hm_core::log::Filter filter;
  filter.fallback = Level::info;
  // The graphics stack underneath reports every surface and frame at info; only its trouble
  // belongs in the log. Our own GPU module's steps (the adapter line) are ordinary info.
  for (const char* gpu : {"gl", "egl", "opengl"}) {
    filter.rules.push_back({gpu, Level::warn, true});
  }
  return filter;
}

hm_core::log::Filter filter_from(const char* spdlog_level) {
  if (spdlog_level == nullptr || *spdlog_level == '\0') return default_filter();
  return hm_core::log::Filter::parse(spdlog_level);
}

Colour colour_from(const char* style, const char* no_color) {
  const std::string_view chosen = style == nullptr ? "" : style;
  if (chosen == "always") return Colour::Always;
  if (chosen == "never") return Colour::Never;
  if (no_color != nullptr && *no_color != '\0') return Colour::Never;
  return Colour::Automatic;
}

std::string format_line(std::chrono::sys_seconds time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  // Whole seconds in UTC, from the calendar rather than gmtime, so that every year the clock
  // can name reads right.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  const std::string stamp =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const std::string_view name = level_name(level);
  const std::string padding(name.size() < 5 ? 5 - name.size() : 0, ' ');
  // A line break, or any other control, in what a message shows (a name found on the disk, an
  // answer from the origin) would let it end the line and write one of its own.
  const std::string text = hm_core::escape_controls(message);
  if (!colour) {
    return fmt::format("[{} {}{} {}] {}\n", stamp, name, padding, target, text);
  }
  constexpr std::string_view dim = "\x1b[90m";
  constexpr std::string_view reset = "\x1b[0m";
  return fmt::format("{}[{}{} {}{}{}{} {}{}]{} {}\n", dim, reset, stamp, level_colour(level), name,
                     reset, padding, target, dim, reset, text);
}

void start_logging(const std::filesystem::path& path) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  };
  const auto level = hm_platform::environment("SPDLOG_LEVEL");
  const auto style = hm_platform::environment("HOLLOWMERE_LOG_STYLE");
  const auto no_color = hm_platform::environment("NO_COLOR");
  const hm_core::log::Filter filter = filter_from(text(level));
  const Colour colour = colour_from(text(style), text(no_color));

  auto file = open_log(path);
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (file) {
    const bool colours = use_colour(colour, &*file);
    sink = std::make_shared<LineSink>(std::move(*file), colours);
  } else {
    sink = std::make_shared<LineSink>(std::nullopt, use_colour(colour, nullptr));
  }

  if (auto installed = hm_core::log::install(std::move(sink), filter); !installed) {
    hm_core::log::error(kTarget, "the launcher's log was started twice: {}",
                        installed.error().to_string());
  } else {
    // Whatever logs through spdlog's own default logger lands in the same place.
    spdlog::set_default_logger(hm_core::log::logger("hollowmere_launcher"));
  }

  if (!file) {
    hm_core::log::error(kTarget,
                        "{}; the log is going to stderr, which a windowed build has none of",
                        file.error().to_string());
  } else {
    hm_core::log::info(kTarget, "logging to {}", path.string());
  }
}

}  // namespace hollowmere_launcher::logging
