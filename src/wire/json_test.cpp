/*
 * Tests the document reader by reading a small record, Sample, from literal texts and comparing
 * either its fields or the exact error with its line and column. read_sample and read_inner are
 * the record's readers; read runs them over a whole text, and outcome reduces the result to one
 * string, which lets tests be tables of texts and expected outcomes. The positions depend on the
 * exact spacing of the texts, so editing a text or a template moves the columns expected for it.
 */
#include "wire/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace hm_wire::json {
namespace {

using hm_core::Result;

// A small record with one field of each kind the documents use.
struct Sample {
  std::uint32_t n;
  std::string name;
  hm_core::Version version;
  std::vector<std::uint64_t> sizes;
  bool flag;
};

enum class InnerKey { flag };
constexpr auto kInnerKeys = key_table<InnerKey>({{InnerKey::flag, "flag"}});

enum class SampleKey { n, name, version, sizes, inner };
// The order matters to the tests: of several missing keys the first one declared is reported, so
// {} complains about n.
constexpr auto kSampleKeys = key_table<SampleKey>({
    {SampleKey::n, "n"},
    {SampleKey::name, "name"},
    {SampleKey::version, "version"},
    {SampleKey::sizes, "sizes"},
    {SampleKey::inner, "inner"},
});

// Reads the nested object and returns its one flag. The dereference at the end relies on
// read_object failing with a missing field error when the key was never seen.
Result<bool> read_inner(Value& value) {
  std::optional<bool> flag;
  auto read = value.read_object(
      kInnerKeys, [&](InnerKey, Value& field) { return store(flag, field.read_bool()); });
  if (!read) return hm_core::fail(std::move(read.error()));
  return *flag;
}

// Keys may come in any order, so the single values wait in optionals until the whole object is
// read. A missing key makes read_object fail, which is why they can be dereferenced without a test
// once `read` holds a value.
Result<Sample> read_sample(Value& value) {
  std::optional<std::uint32_t> n;
  std::optional<std::string> name;
  std::optional<hm_core::Version> version;
  std::vector<std::uint64_t> sizes;
  std::optional<bool> flag;
  auto read = value.read_object(kSampleKeys, [&](SampleKey key, Value& field) -> Result<void> {
    switch (key) {
      case SampleKey::n:
        return store(n, field.read_u32());
      case SampleKey::name:
        return store(name, field.read_string());
      case SampleKey::version:
        return store(version, field.read_version());
      case SampleKey::sizes:
        // An array has no single value to store, so its elements are appended one by one, and a
        // bad element hands its error out through the inner callback.
        return field.read_array([&](Value& element) -> Result<void> {
          auto size = element.read_u64();
          if (!size) return hm_core::fail(std::move(size.error()));
          sizes.push_back(*size);
          return {};
        });
      case SampleKey::inner:
        return store(flag, read_inner(field));
    }
    // Each enumerator returns above. A key added to SampleKey needs its own case, or reaching this
    // line would be undefined behaviour.
    std::unreachable();
  });
  if (!read) return hm_core::fail(std::move(read.error()));
  return Sample{*n, std::move(*name), *version, std::move(sizes), *flag};
}

Result<Sample> read(std::string_view text) { return read_document<Sample>(text, read_sample); }

// The error of reading `text`, or "ok".
std::string outcome(std::string_view text) {
  const auto sample = read(text);
  return sample ? "ok" : sample.error().to_string();
}

constexpr std::string_view kValid =
    R"({"n": 7, "name": "hollow", "version": "2026.09.18.1", "sizes": [1, 2], )"
    R"("inner": {"flag": true}})";

TEST(JsonRead, ReadsEveryKindOfField) {
  const auto sample = read(kValid);
  ASSERT_TRUE(sample) << sample.error().to_string();
  EXPECT_EQ(sample->n, 7u);
  EXPECT_EQ(sample->name, "hollow");
  EXPECT_EQ(sample->version.to_string(), "2026.09.18.1");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(sample->sizes, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(sample->flag);
}

// The unknown key x holds a nested n, which must not be taken for the outer one, and `other` holds
// a number beyond 64 bits, which is accepted because no field reads it.
TEST(JsonRead, KeysInAnyOrderUnknownKeysOfAnyTypeAndEscapedKeys) {
  const std::string_view cases[] = {
      R"({"inner": {"flag": true}, "sizes": [], "version": "2026.09.18.1", "name": "", "n": 0})",
      R"({"x": {"n": [1, {"deep": null}]}, "n": 0, "y": [[]], "name": "", "z": 1.5e-3,)"
      R"( "version": "2026.09.18.1", "w": false, "sizes": [], "v": null, "u": "\u00e9\n",)"
      R"( "inner": {"flag": true, "other": 123456789012345678901234567890}})",
      // A key is compared after unescaping.
      R"({"\u006e": 0, "name": "", "version": "2026.09.18.1", "sizes": [], "inner": {"flag": true}})",
      // Whitespace of every kind around and after the document.
      " \t\r\n{\"n\":0,\"name\":\"\",\"version\":\"2026.09.18.1\",\"sizes\":[],\"inner\":"
      "{\"flag\":true}} \n\t\r ",
  };
  for (const auto text : cases) EXPECT_EQ(outcome(text), "ok") << text;
}

// Strings are read where they stand unless they hold an escape; either way the value is the
// unescaped text, also from a text read in place with room after it.
TEST(JsonRead, StringsWithAndWithoutEscapesReadAsTheirText) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"("hollow")", "hollow"},
      {R"("")", ""},
      {R"("caf\u00e9 \"q\" a\\b\n")", "caf\xC3\xA9 \"q\" a\\b\n"},
      {R"("Game/Data/level-00/chunk-000000.pak")", "Game/Data/level-00/chunk-000000.pak"},
  };
  for (const auto& [json, expected] : cases) {
    const std::string text = fmt::format(
        R"({{"n": 0, "name": {} , "version": "2026.09.18.1", "sizes": [], "inner": {{"flag": true}}}})",
        json);
    auto copied = read(text);
    ASSERT_TRUE(copied) << copied.error().to_string();
    EXPECT_EQ(copied->name, expected) << json;

    // The view handed over ends before the kRoom bytes that follow it. Filling them with x shows
    // that they are not read as part of the document, where an x would be a trailing character.
    std::string with_room = text + std::string(kRoom, 'x');
    std::optional<Sample> in_place;
    auto read_in_place = read_document_with_room(
        std::string_view(with_room).substr(0, text.size()), [&](Value& root) -> Result<void> {
          auto sample = read_sample(root);
          if (!sample) return hm_core::fail(std::move(sample.error()));
          in_place = std::move(*sample);
          return {};
        });
    ASSERT_TRUE(read_in_place) << read_in_place.error().to_string();
    EXPECT_EQ(in_place->name, expected) << json;
  }
  // Positions in a text read in place count from its start, as in a copied one.
  std::string broken = R"({"n": 0, "name": 5})";
  // The expected text comes from the ordinary reading, so this compares the two ways of reading
  // with each other: the 5 is a type error at column 18 in both.
  const std::string expected = outcome(broken);
  broken += std::string(kRoom, ' ');
  auto failed = read_document_with_room(std::string_view(broken).substr(0, broken.size() - kRoom),
                                        [&](Value& root) -> Result<void> {
                                          auto sample = read_sample(root);
                                          if (!sample) return hm_core::fail(sample.error());
                                          return {};
                                        });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), expected);
}

// In the table the number starts at column 7, behind the six characters that open the object.
// 4294967295 is 2^32 - 1, the largest value that fits, and one more is out of range. A fraction or
// an exponent is a wrong type even when the value is whole, as in 1.0 and 1e3, while a malformed
// number such as 01 is a syntax error. In the 64-bit check the first element passes and the
// second, at column 106, fails.
TEST(JsonRead, NumbersMustFitTheirField) {
  struct Case {
    std::string_view n;
    std::string_view result;
  };
  const Case cases[] = {
      {"0", "ok"},
      {"4294967295", "ok"},
      {"-0", "ok"},
      {"4294967296", "number out of range, expected an unsigned 32-bit integer at line 1 column 7"},
      {"-1", "number out of range, expected an unsigned 32-bit integer at line 1 column 7"},
      {"99999999999999999999999",
       "number out of range, expected an unsigned 32-bit integer at line 1 column 7"},
      {"1.0",
       "invalid type: a number with a fraction or an exponent, expected an unsigned 32-bit "
       "integer at line 1 column 7"},
      {"1e3",
       "invalid type: a number with a fraction or an exponent, expected an unsigned 32-bit "
       "integer at line 1 column 7"},
      {"\"1\"", "invalid type: a string, expected an unsigned 32-bit integer at line 1 column 7"},
      {"null", "invalid type: null, expected an unsigned 32-bit integer at line 1 column 7"},
      {"true", "invalid type: a boolean, expected an unsigned 32-bit integer at line 1 column 7"},
      {"[1]", "invalid type: an array, expected an unsigned 32-bit integer at line 1 column 7"},
      {"{}", "invalid type: an object, expected an unsigned 32-bit integer at line 1 column 7"},
      {"01", "invalid number at line 1 column 7"},
      {"1x", "invalid number at line 1 column 7"},
      {"-", "invalid number at line 1 column 7"},
  };
  for (const auto& [n, result] : cases) {
    const auto text = fmt::format(
        R"({{"n": {}, "name": "", "version": "2026.09.18.1", "sizes": [], "inner": {{"flag": true}}}})",
        n);
    EXPECT_EQ(outcome(text), result) << n;
  }
  // 64-bit fields reach 2^64 - 1.
  EXPECT_EQ(outcome(R"({"n": 0, "name": "", "version": "2026.09.18.1", "inner": {"flag": true},)"
                    R"( "sizes": [18446744073709551615, 18446744073709551616]})"),
            "number out of range, expected an unsigned 64-bit integer at line 1 column 106");
}

// Three kinds of position are told apart: a duplicate points at the second key, a missing field at
// the closing brace of its object, and a wrong value at the value itself. In the first row nine
// characters come before the second n, hence column 10. In the row that lacks only flag, column 72
// is the inner closing brace, not the outer one at 73.
TEST(JsonRead, RecordRulesNameTheKeyAndWhereReadingStopped) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {R"({"n": 1, "n": 2, "name": "", "version": "2026.09.18.1", "sizes": [], "inner": {"flag": true}})",
       "duplicate field `n` at line 1 column 10"},
      // The first missing key in declaration order, at the closing brace.
      {R"({"sizes": [], "inner": {"flag": true}})", "missing field `n` at line 1 column 38"},
      {R"({"n": 1, "version": "2026.09.18.1", "inner": {"flag": true}} )",
       "missing field `name` at line 1 column 60"},
      {R"({"n": 1, "name": "", "version": "2026.09.18.1", "sizes": [], "inner": {}})",
       "missing field `flag` at line 1 column 72"},
      {"{}", "missing field `n` at line 1 column 2"},
      // A duplicate is found before a missing key is known.
      {R"({"inner": {"flag": true, "flag": false}})", "duplicate field `flag` at line 1 column 26"},
      // Only the outermost message of a rejected value, with the value's position.
      {R"({"n": 1, "name": "", "version": "2026.9.18.1"})",
       "\"2026.9.18.1\" names no month at line 1 column 33"},
      {R"({"n": 1, "name": 5})", "invalid type: a number, expected a string at line 1 column 18"},
      {R"({"n": 1, "name": "", "version": "2026.09.18.1", "sizes": {}})",
       "invalid type: an object, expected an array at line 1 column 58"},
      {R"({"n": 1, "name": "", "version": "2026.09.18.1", "sizes": [], "inner": {"flag": 1}})",
       "invalid type: a number, expected a boolean at line 1 column 80"},
      {"[]", "invalid type: an array, expected an object at line 1 column 1"},
      {"\"text\"", "invalid type: a string, expected an object at line 1 column 1"},
      {" 12 ", "invalid type: a number, expected an object at line 1 column 2"},
      {"null", "invalid type: null, expected an object at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(outcome(text), error) << text;
}

TEST(JsonRead, TextThatIsNotJsonSaysWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "expected a value at line 1 column 1"},
      {"   \n ", "expected a value at line 2 column 2"},
      {"{", "expected a key in double quotes at line 1 column 2"},
      {R"({"n": 1,})", "expected a key in double quotes at line 1 column 9"},
      {R"({"n" 1})", "expected `:` at line 1 column 6"},
      {R"({"n": 1 "name": ""})", "expected `,` or `}` at line 1 column 9"},
      {R"({"n": 1, "sizes": [1 2]})", "expected `,` or `]` at line 1 column 22"},
      {R"({"n": 1, "name": "abc)", "a string is never closed at line 1 column 18"},
      {"{\"n\": 1, \"name\": \"a\tb\"}",
       "control character in a string; it must be escaped at line 1 column 20"},
      {R"({"n": 1, "name": "a\qb"})", "invalid escape in a string at line 1 column 20"},
      {R"({"n": 1, "name": "\ud800"})", "lone surrogate in a unicode escape at line 1 column 19"},
      {R"({"n": 1, "name": "\u12"})", "invalid unicode escape in a string at line 1 column 19"},
      {"{\"n\": 1, \"name\": \"a\xff\"}", "invalid UTF-8 in a string at line 1 column 20"},
      {R"({"n": nul})", "invalid literal; expected true, false or null at line 1 column 7"},
      {R"({"n": 'x'})", "expected a value at line 1 column 7"},
      // Unknown keys are skipped, but their values must still be JSON.
      {R"({"x": [1 2], "n": 0})", "expected `,` or `]` at line 1 column 10"},
      {R"({"x": tru, "n": 0})", "invalid literal; expected true, false or null at line 1 column 7"},
      {R"({"x": {"a" 1}, "n": 0})", "expected `:` at line 1 column 12"},
      {R"({"x": "\q", "n": 0})", "invalid escape in a string at line 1 column 8"},
      {R"({"x": 01, "n": 0})", "invalid number at line 1 column 7"},
      // After the document, only whitespace.
      {"{\"n\": 1, \"name\": \"\", \"version\": \"2026.09.18.1\", \"sizes\": [], \"inner\": "
       "{\"flag\": true}}\n{}",
       "trailing characters after the document at line 2 column 1"},
      {"{\"n\": 1, \"name\": \"\", \"version\": \"2026.09.18.1\", \"sizes\": [], \"inner\": "
       "{\"flag\": true}} x",
       "trailing characters after the document at line 1 column 87"},
      // A document that is not JSON fails as such even where a type error comes first.
      {R"({"n": "seven", "name": "abc)", "a string is never closed at line 1 column 24"},
      {"[", "expected a value at line 1 column 2"},
      // Columns count characters, lines count line feeds.
      {"{\n  \"name\": \"\xc3\xa9t\xc3\xa9\",\n  \"n\": ?\n}",
       "expected a value at line 3 column 8"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(outcome(text), error) << text;
}

TEST(JsonRead, DeepNestingIsRefusedNotRecursedInto) {
  // The brackets belong to the unknown key x, so the depth is met in a value that no field reads.
  // The text before them is 66 characters long, which puts the first bracket at column 67 and the
  // 128th at 67 + 127 = 194.
  const auto nested = [](std::size_t depth) {
    return R"({"n": 0, "name": "", "version": "2026.09.18.1", "sizes": [], "x": )" +
           std::string(depth, '[') + std::string(depth, ']') + R"(, "inner": {"flag": true}})";
  };
  EXPECT_EQ(outcome(nested(100)), "ok");
  // The root object is the first level, so the 128th array is one too many.
  EXPECT_EQ(outcome(nested(127)), "ok");
  EXPECT_EQ(outcome(nested(128)),
            "the document nests arrays and objects too deeply at line 1 column 194");
  // A far deeper text must stop at the same bracket, however many more follow it.
  EXPECT_EQ(outcome(nested(100000)),
            "the document nests arrays and objects too deeply at line 1 column 194");
}

TEST(JsonRead, PositionCountsLinesAndCharacters) {
  EXPECT_EQ(position("", 0), "line 1 column 1");
  EXPECT_EQ(position("ab\ncd", 4), "line 2 column 2");
  EXPECT_EQ(position("\xc3\xa9x", 2), "line 1 column 2");
  EXPECT_EQ(position("ab", 99), "line 1 column 3");
}

}  // namespace
}  // namespace hm_wire::json
