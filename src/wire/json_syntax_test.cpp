#include "wire/json_syntax.hpp"

#include <gtest/gtest.h>

#include <string>

namespace hm_wire::json::syntax {
namespace {

// The reader trusts the scanner to find a fault in every text simdjson refused; a scanner that
// flagged good text would put a false reason in front of the reader's own. (What it says about
// broken texts is asserted through the reader, in json_test.cpp.)
TEST(JsonSyntax, FindsNothingWrongWithWellFormedTexts) {
  for (const std::string_view text :
       {"{}", "[]",
        " {\"a\": [1, -0, 0.5e-3, 1E+9, true, false, null, \"\\u00e9\\ud83d\\ude00\"]} ", "\"x\"",
        "12", "null", "{\"\xc3\xa9\": {\"\": []}}", "[[[[]]]]", "\t\r\n[1]\n"}) {
    const auto error = first_syntax_error(text);
    EXPECT_FALSE(error) << text << ": " << error->message << " at " << error->offset;
  }
}

TEST(JsonSyntax, NestingStopsAtTheLimitWherever) {
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_FALSE(first_syntax_error(deepest));
  const auto error = first_syntax_error("[" + deepest + "]");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->offset, kMaxDepth);
  EXPECT_STREQ(error->message, "the document nests arrays and objects too deeply");
}

TEST(JsonSyntax, NumbersFollowTheGrammarAndEndAtADelimiter) {
  struct Case {
    std::string_view text;
    NumberKind kind;
  };
  const Case cases[] = {
      {"0", NumberKind::Integer},      {"-12", NumberKind::Integer},
      {"1.5", NumberKind::Fractional}, {"1e3", NumberKind::Fractional},
      {"7,", NumberKind::Integer},     {"01", NumberKind::Invalid},
      {"1.", NumberKind::Invalid},     {"-", NumberKind::Invalid},
      {"+1", NumberKind::Invalid},     {"1e", NumberKind::Invalid},
      {"12x", NumberKind::Invalid},    {".5", NumberKind::Invalid},
  };
  for (const auto& [text, kind] : cases) {
    std::size_t end = 0;
    EXPECT_EQ(scan_number(text, 0, end), kind) << text;
  }
}

}  // namespace
}  // namespace hm_wire::json::syntax
