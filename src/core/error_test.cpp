#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/quoted.hpp"

namespace hm_core {
namespace {

TEST(Error, ChainReadsOutermostFirst) {
  const Error inner("it is empty");
  const Error wrapped =
      inner.context("\"\" is no path inside the install").context("reading install.json");
  EXPECT_EQ(wrapped.message(), "reading install.json");
  EXPECT_EQ(wrapped.to_string(),
            "reading install.json: \"\" is no path inside the install: it is empty");
  EXPECT_EQ(wrapped.chain().size(), 3u);
  EXPECT_EQ(inner.to_string(), "it is empty");
}

TEST(Error, SystemErrorPutsTheReasonUnderTheContext) {
  const Error e = system_error("opening /nowhere", ENOENT);
  EXPECT_EQ(e.to_string(), "opening /nowhere: No such file or directory");
  // The code survives every layer of context, and a plain error has none.
  EXPECT_EQ(e.context("reading install.json").system_code(), ENOENT);
  EXPECT_EQ(system_error("x", std::make_error_code(std::errc::not_a_directory)).system_code(),
            ENOTDIR);
  EXPECT_EQ(Error("it is empty").system_code(), 0);
  EXPECT_EQ(system_error(EACCES), Error("Permission denied"));
}

TEST(Quoted, EscapesWhatAReaderCouldNotSee) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // é stands as it is
      {"\xe2\x80\x8b", "\"\\u{200b}\""},   // zero-width space
      {"\xff"
       "a",
       "\"\\x{ff}a\""},         // not UTF-8
      {"\xc3", "\"\\x{c3}\""},  // cut short
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(quoted(input), expected) << expected;
}

// Every control comes out as the quoted form writes it; nothing else changes, so a path without
// controls reads exactly as it did.
TEST(Quoted, EscapeControlsWritesEachControlAsTheQuotedFormDoes) {
  std::vector<char32_t> controls;
  for (char32_t c = 0; c < 0x20; ++c) controls.push_back(c);
  for (char32_t c = 0x7F; c <= 0x9F; ++c) controls.push_back(c);
  for (const char32_t c : controls) {
    std::string text;  // the character in UTF-8, between two letters
    if (c < 0x80) {
      text = {'a', static_cast<char>(c), 'b'};
    } else {
      text = {'a', '\xc2', static_cast<char>(c), 'b'};
    }
    const std::string in_quotes = hm_core::quoted(text);
    EXPECT_EQ(escape_controls(text), in_quotes.substr(1, in_quotes.size() - 2))
        << static_cast<std::uint32_t>(c);
  }
  for (const std::string_view unchanged :
       {"", "/Users/p/Library/Application Support/Hollowmere/Game/Data/level-0.pak", "a\"b\\c \\n",
        "caf\xc3\xa9 \xe2\x80\x8b \xc2\xa0", "\xff\xc2", "\xc2\xc2\xa0"}) {
    EXPECT_EQ(escape_controls(unchanged), unchanged) << hm_core::quoted(unchanged);
  }
}

TEST(Quoted, Utf8Check) {
  EXPECT_TRUE(is_utf8("2026.09.18.1"));
  EXPECT_TRUE(is_utf8("\xf0\x9f\x8e\xae"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong '/'
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_utf8("abc\x80"));
  // Past the eight-byte steps over plain ASCII: a sequence split across a step, and a bad byte
  // at every place of the second step.
  EXPECT_TRUE(is_utf8("Game/Dat\xc3\xa9/levels.pak"));
  EXPECT_TRUE(is_utf8("Game/Da\xf0\x9f\x8e\xae/levels.pak"));
  for (std::size_t at = 8; at < 16; ++at) {
    std::string text(20, 'a');
    text[at] = '\xff';
    EXPECT_FALSE(is_utf8(text)) << at;
  }
}

}  // namespace
}  // namespace hm_core
