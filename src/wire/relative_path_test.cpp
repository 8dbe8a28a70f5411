/*
 * Checks RelativePath from both of its entrances: parse, which takes "/" text, and from_native,
 * which cuts a root off a native path and hands the rest to parse. Tables of cases pin the exact
 * error texts, and so the order in which the checks run. The other tests cover the byte order and
 * hashing that containers rely on, and the way back through to_native. A path that from_native
 * accepts must survive the round trip unchanged.
 */
#include "wire/relative_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/quoted.hpp"

namespace hm_wire {
namespace {

// Many of these sit just beside a refused name. "LPT0" and "con0" are not in the device table
// although "COM0" is, "COM10.txt" has a five-character stem, and "a..b" has its dots inside a name
// instead of at its end.
TEST(RelativePath, AcceptsPlainPathsKeptAsWritten) {
  for (const std::string_view text :
       {"a/b.txt", "Game/Data/levels.pak", "LPT0", "console", "CONX", "COM10.txt", "con0",
        ".hidden", "a/.config/b", "caf\xc3\xa9/\xe6\x97\xa5.bin", "a..b", "Hollowmere.app",
        "CON_x/NULL", "a b/c"}) {
    const auto path = RelativePath::parse(text);
    ASSERT_TRUE(path) << text << ": " << path.error().to_string();
    EXPECT_EQ(path->str(), text);
  }
}

TEST(RelativePath, RejectsWithTheFirstReasonFound) {
  struct Case {
    // `reason` is just the tail of the message; the loop below puts the quoted text and the fixed
    // wording before it.
    std::string_view text;
    std::string_view reason;
  };
  // The rows follow the order of the checks: empty, absolute, backslash, colon, control character,
  // UTF-8, and last the first bad component. "..." is neither "." nor "..", so it falls through to
  // the rule on trailing dots. The row with a NUL gives its length, because a view made from the
  // bare literal would stop after "a".
  const Case cases[] = {
      {"", "it is empty"},
      {"/etc/passwd", "it is absolute"},
      {"/a\\b:c", "it is absolute"},
      {"a\\b", "it holds a backslash, and the separator is a forward slash"},
      {"C:\\x", "it holds a backslash, and the separator is a forward slash"},  // before colon
      {"C:/x", "it holds a colon, which names a drive or a stream on Windows"},
      {"a/b.txt:stream", "it holds a colon, which names a drive or a stream on Windows"},
      {"a/\x01", "it holds a control character"},
      {"a\x7f", "it holds a control character"},
      {std::string_view("a\0b", 3), "it holds a control character"},
      {"caf\xc3", "it is not UTF-8 text"},
      {"a/\xff\xfe/b", "it is not UTF-8 text"},
      {"\xc0\xaf", "it is not UTF-8 text"},          // an overlong "/"
      {"\xed\xa0\x80", "it is not UTF-8 text"},      // a lone surrogate
      {"\xff\x01", "it holds a control character"},  // the single-byte checks come first
      {"a//b", "it holds an empty component"},
      {"a/b/", "it holds an empty component"},
      {"./a", "it holds a `.` or `..` component"},
      {"a/../../b", "it holds a `.` or `..` component"},
      {"..", "it holds a `.` or `..` component"},
      {"a./b", "a component ends in a dot or a space, which Windows drops"},
      {"a/b ", "a component ends in a dot or a space, which Windows drops"},
      {"...", "a component ends in a dot or a space, which Windows drops"},
      {"con", "a component is a name Windows reserves for a device"},
      {"Con.txt", "a component is a name Windows reserves for a device"},
      {"x/lpt1.log", "a component is a name Windows reserves for a device"},
      {"a/COM0/b", "a component is a name Windows reserves for a device"},
      {"nul.tar.gz", "a component is a name Windows reserves for a device"},
      {"AUX/a//b", "a component is a name Windows reserves for a device"},  // component order
      {"a//AUX", "it holds an empty component"},
  };
  for (const auto& [text, reason] : cases) {
    const auto path = RelativePath::parse(text);
    ASSERT_FALSE(path) << text;
    EXPECT_EQ(path.error().to_string(),
              fmt::format("{} is no path inside the install: {}", hm_core::quoted(text), reason));
  }
}

TEST(RelativePath, OrdersByBytesWithPrefixFirst) {
  std::vector<RelativePath> paths;
  // Given out of order on purpose. A comparison by components would put "a/a" before "a.b", while
  // the byte order wanted here does the reverse.
  for (const char* text : {"b", "a/b", "a", "a.b", "B", "a/a", "\xc3\xa9", "~"}) {
    paths.push_back(*RelativePath::parse(text));
  }
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& path : paths) texts.push_back(path.str());
  // '.' (0x2e) < '/' (0x2f); bytes above 0x7f come last, as unsigned.
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "a", "a.b", "a/a", "a/b", "b", "~", "\xc3\xa9"}));
  // Equality and hash both work on the exact text, so "B" and "b" stay two entries and all eight
  // paths remain.
  std::unordered_set<RelativePath> set(paths.begin(), paths.end());
  EXPECT_EQ(set.size(), paths.size());
}

TEST(RelativePath, ToNativeJoinsUnderTheRoot) {
  const auto path = *RelativePath::parse("Game/Data/levels.pak");
  EXPECT_EQ(path.to_native("/data"), std::filesystem::path("/data/Game/Data/levels.pak"));
  // A root that already ends in a separator must not gain a second one, and an empty root leaves
  // the path relative.
  EXPECT_EQ(path.to_native("/data/"), std::filesystem::path("/data/Game/Data/levels.pak"));
  EXPECT_EQ(path.to_native(""), std::filesystem::path("Game/Data/levels.pak"));
  EXPECT_EQ(fmt::format("{}", path), "Game/Data/levels.pak");
}

TEST(RelativePath, FromNativeNamesFilesBelowTheRoot) {
  struct Case {
    std::string_view root, path, result;
  };
  // Empty and "." elements are dropped on both sides before comparing. "/data//a//b/" iterates as
  // "/", "data", "a", "b" and an empty element; the root takes the first two, and "a/b" is left.
  // The root "/" is a single component, so everything after it is kept.
  const Case cases[] = {
      {"/data", "/data/a/b", "a/b"},
      {"/data", "/data/a/./b", "a/b"},
      {"/data/", "/data//a//b/", "a/b"},
      {"/data/./", "/data/Game/levels.pak", "Game/levels.pak"},
      {"rel", "rel/x", "x"},
      {"/", "/etc/hosts", "etc/hosts"},
  };
  for (const auto& c : cases) {
    const auto path = RelativePath::from_native(c.root, c.path);
    ASSERT_TRUE(path) << c.path << ": " << path.error().to_string();
    EXPECT_EQ(path->str(), c.result);
    // to_native and from_native must undo each other for the same root.
    EXPECT_EQ(RelativePath::from_native(c.root, path->to_native(c.root))->str(), c.result);
  }
}

TEST(RelativePath, FromNativeRejectsWhatAManifestCannotName) {
  struct Case {
    std::string_view root, path, error;
  };
  // Whole components are compared, so "/database/x" is not under "/data" although its text starts
  // that way. ".." is refused wherever it comes after the root, without being resolved. The bad
  // byte in "b\xff" is caught before parse runs, hence the shorter message, while the later rows
  // carry parse's own error behind the added context. The backslash appears doubled there because
  // the text is quoted.
  const Case cases[] = {
      {"/data", "/data",
       "/data cannot be named in a manifest: \"\" is no path inside the install: it is empty"},
      {"/data", "/data/.",
       "/data/. cannot be named in a manifest: \"\" is no path inside the install: it is empty"},
      {"/data", "/database/x", "/database/x is not under /data"},
      {"/data", "/other", "/other is not under /data"},
      {"/data/a", "/data", "/data is not under /data/a"},
      {"/data", "data/x", "data/x is not under /data"},
      {"data", "/data/x", "/data/x is not under data"},
      {"/data", "/data/../etc/passwd", "/data/../etc/passwd is not a plain path under /data"},
      {"/data", "/data/a/../../b", "/data/a/../../b is not a plain path under /data"},
      {"/data", "/data/a/b\xff", "/data/a/b\xff is not named in UTF-8"},
      {"/data", "/data/a\\b",
       "/data/a\\b cannot be named in a manifest: \"a\\\\b\" is no path inside the install: it "
       "holds a backslash, and the separator is a forward slash"},
      {"/data", "/data/x/con.txt",
       "/data/x/con.txt cannot be named in a manifest: \"x/con.txt\" is no path inside the "
       "install: a component is a name Windows reserves for a device"},
  };
  for (const auto& c : cases) {
    const auto path = RelativePath::from_native(c.root, c.path);
    // Stops before error() is asked of a result that holds a path.
    ASSERT_FALSE(path) << c.path;
    EXPECT_EQ(path.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace hm_wire
