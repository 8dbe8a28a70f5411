// One logger per target. A target names the module that writes ("hm_update::client",
// "hollowmere_launcher::flow"); it is the spdlog logger's name and appears on every line.
//
// Every logger made through `logger` (before or after the log is started) writes into one
// process-wide sink and takes its level from one process-wide filter, so the launcher decides
// once, in `install`, where lines go and which are kept. Until then nothing is written.
//
//   hm_core::log::info("hm_update::apply", "placed {} files", count);
//   static const auto log = hm_core::log::logger("hm_update::client");  // or keep one
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace hm_core::log {

using Level = spdlog::level::level_enum;

// Which records are kept: a level for each target, from rules or else the fallback.
struct Filter {
  struct Rule {
    std::string target;
    Level level;
    bool with_children;  // also every target below it ("a::b" covers "a::b::c")
  };
  Level fallback = Level::info;
  std::vector<Rule> rules;  // the last rule that matches wins

  Level level_for(std::string_view target) const;

  // The filter spdlog reads from SPDLOG_LEVEL: comma-separated items, "level" for the
  // fallback and "target=level" for one target exactly; spaces around items are ignored, as
  // are items with an unknown level. An empty text, or one over 512 bytes, gives info.
  static Filter parse(std::string_view text);
};

// The logger for `target`, made on first use and shared after; never null. Safe on any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Makes `sink` the destination of every logger and `filter` their filter, for the rest of the
// process. Fails, changing nothing, with "the log has a destination already" when called
// before. Safe on any thread.
Result<void> install(std::shared_ptr<spdlog::sinks::sink> sink, Filter filter);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logger(target)->error(format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logger(target)->warn(format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  logger(target)->info(format, std::forward<Args>(args)...);
}

}  // namespace hm_core::log
