/*
 * Checks how filter text turns into levels, how a rule with children matches, and that a target
 * has a single shared logger. The filter tests build their own Filter values and leave the
 * process-wide filter alone. The logger test goes through the shared hub, so the names it uses
 * stay registered for the tests that run after it in the same process.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace hm_core::log {
namespace {

TEST(LogFilter, ReadsSpdlogsSyntax) {
  struct Case {
    const char* text;
    const char* target;
    Level level;
  };
  // In "info,,,=err" the empty items are skipped, and "=err" has an empty name, so it replaces the
  // fallback that "info" had just set.
  const Case cases[] = {
      {"warn", "hm_update::client", Level::warn},
      {"warning", "hm_update::client", Level::warn},
      {"ERROR", "hm_update::client", Level::err},
      {"warn,hm_update::client=info", "hm_update::client", Level::info},
      {"warn,hm_update::client=info", "hm_update::apply", Level::warn},
      // a target rule covers that target exactly, not those below it
      {"warn,hm_update=debug", "hm_update::client", Level::warn},
      {" hm_update::client = debug , off ", "hm_update::client", Level::debug},
      {" hm_update::client = debug , off ", "hollowmere_launcher", Level::off},
      {"hm_update::client=debug", "hollowmere_launcher", Level::info},
      {"loud", "hollowmere_launcher", Level::info},
      {"warn,hm_update::client=loud", "hm_update::client", Level::warn},
      {"info,,,=err", "x", Level::err},
      {"", "x", Level::info},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter::parse(c.text).level_for(c.target), c.level)
        << '"' << c.text << "\" for " << c.target;
  }
  // spdlog ignores a variable over 512 bytes
  EXPECT_EQ(Filter::parse(std::string(508, ' ') + "warn").level_for("x"), Level::warn);
  // 509 spaces and "warn" make 513 bytes, so the whole text is dropped; with 508 it is exactly 512
  // and still read.
  EXPECT_EQ(Filter::parse(std::string(509, ' ') + "warn").level_for("x"), Level::info);
}

TEST(LogFilter, ARuleWithChildrenCoversTargetsBelowItOnly) {
  Filter filter;
  filter.rules.push_back({"hollowmere_launcher::gpu", Level::warn, true});
  EXPECT_EQ(filter.level_for("hollowmere_launcher::gpu"), Level::warn);
  EXPECT_EQ(filter.level_for("hollowmere_launcher::gpu::surface"), Level::warn);
  // A shared prefix is not enough: "::" and at least one more character must follow the rule's
  // target.
  EXPECT_EQ(filter.level_for("hollowmere_launcher::gpux"), Level::info);
  EXPECT_EQ(filter.level_for("hollowmere_launcher::gp"), Level::info);
  EXPECT_EQ(filter.level_for("hollowmere_launcher"), Level::info);
}

TEST(Logger, IsOnePerTargetAndNamedAfterIt) {
  const auto first = logger("hm_core::log_test");
  EXPECT_EQ(first, logger("hm_core::log_test"));
  EXPECT_EQ(first->name(), "hm_core::log_test");
  EXPECT_NE(first, logger("hm_core::log_test::other"));
}

}  // namespace
}  // namespace hm_core::log
