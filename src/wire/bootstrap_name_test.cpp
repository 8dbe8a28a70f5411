/*
 * Runs names on both sides of each rule through parse, checking the kept text or the full error.
 */
#include "wire/bootstrap_name.hpp"

#include <gtest/gtest.h>

#include "core/quoted.hpp"

namespace hm_wire {
namespace {

TEST(BootstrapName, AcceptsFileNamesKeptAsWritten) {
  // 64 characters is the longest name allowed, and "x-._" shows that punctuation may end a name.
  const std::string cases[] = {"a", "7", "Hollowmere-2026.09.18.1_macos.zip", std::string(64, 'Z'),
                               "x-._"};
  for (const auto& text : cases) {
    const auto name = BootstrapName::parse(text);
    ASSERT_TRUE(name) << name.error().to_string();
    EXPECT_EQ(name->str(), text);
  }
}

TEST(BootstrapName, RejectsWhatCouldNotBeServedAsAFilename) {
  // 65 characters is one too many; the accented letter is two bytes, neither of them ASCII.
  const std::string cases[] = {"",    ".zip", "-a",          "_a",  "a b", std::string(65, 'a'),
                               "a/b", "a\\b", "caf\xc3\xa9", "a:b", "a\n"};
  for (const auto& text : cases) {
    const auto name = BootstrapName::parse(text);
    ASSERT_FALSE(name) << text;
    EXPECT_EQ(name.error().to_string(),
              hm_core::quoted(text) +
                  " is no bootstrap name: it is served as a filename, so it starts with a letter "
                  "or a digit and holds up to 64 of them, dots, underscores and dashes");
  }
}

}  // namespace
}  // namespace hm_wire
