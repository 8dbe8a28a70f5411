#include "core/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace hm_core::log {
namespace {

// Every logger writes into this one sink; `install` puts the real destination inside it, so
// loggers made before and after the log is started end up in the same place.
struct Hub {
  std::mutex mutex;  // guards filter, installed and the making of loggers
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  Filter filter;
  bool installed = false;
};

Hub& hub() {
  // Never destroyed: threads still logging while the process exits must find it intact.
  static Hub* const instance = new Hub;
  return *instance;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \n\r\t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \n\r\t");
  return text.substr(first, last - first + 1);
}

}  // namespace

Level Filter::level_for(std::string_view target) const {
  Level level = fallback;
  for (const Rule& rule : rules) {
    const bool exact = target == rule.target;
    const bool below = rule.with_children && target.size() > rule.target.size() + 2 &&
                       target.starts_with(rule.target) &&
                       target.substr(rule.target.size(), 2) == "::";
    if (exact || below) level = rule.level;
  }
  return level;
}

Filter Filter::parse(std::string_view text) {
  Filter filter;
  if (text.empty() || text.size() > 512) return filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    const std::string_view name =
        equals == std::string_view::npos ? std::string_view{} : trim(item.substr(0, equals));
    std::string level_name(trim(equals == std::string_view::npos ? item : item.substr(equals + 1)));
    std::ranges::transform(level_name, level_name.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const Level level = spdlog::level::from_str(level_name);
    if (level == Level::off && level_name != "off") continue;  // unknown names are ignored
    if (name.empty()) {
      filter.fallback = level;
    } else {
      filter.rules.push_back({std::string(name), level, false});
    }
  }
  return filter;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  Hub& h = hub();
  const std::string name(target);
  std::lock_guard lock(h.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, h.sink);
  made->set_level(h.filter.level_for(name));
  try {
    spdlog::register_logger(made);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else between the look-up and now: theirs is the one to share.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return made;
}

Result<void> install(std::shared_ptr<spdlog::sinks::sink> sink, Filter filter) {
  Hub& h = hub();
  std::lock_guard lock(h.mutex);
  if (h.installed) return fail("the log has a destination already");
  h.installed = true;
  h.filter = std::move(filter);
  h.sink->set_level(Level::trace);
  h.sink->add_sink(std::move(sink));
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& each) {
    each->set_level(h.filter.level_for(each->name()));
  });
  return {};
}

}  // namespace hm_core::log
