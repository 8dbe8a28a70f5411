/*
 * Checks digests from both ends: text parsed and written back, with malformed text refused, and
 * hashes of memory, streams and files. Two known digests, of no input and of "abc", anchor the
 * hashing tests; file hashes are then compared with the in-memory hash of the same contents. The
 * failure tests compare whole messages, so a change of wording in the code shows up here.
 */
#include "wire/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>

#include "support/temp_dir.hpp"

namespace hm_wire {
namespace {

constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Digest, TextRoundTripsAndOrdersLikeItsText) {
  const auto a = Digest::parse(kAbc);
  const auto e = Digest::parse(kEmpty);
  ASSERT_TRUE(a && e);
  EXPECT_EQ(a->to_string(), kAbc);
  EXPECT_EQ(fmt::format("{}", *e), kEmpty);
  EXPECT_EQ(a->bytes()[0], 0xba);
  EXPECT_EQ(a->bytes()[31], 0xad);
  EXPECT_LT(*a, *e);  // "ba..." < "e3...": the high byte decides, as in the texts
  // The two differ only in their first and last digits, so a comparison that began at the last
  // byte would order them the other way round.
  const auto low = Digest::parse(std::string(63, '0') + "1");
  const auto high = Digest::parse("1" + std::string(63, '0'));
  EXPECT_LT(*low, *high);
  // The repeated digest must hash and compare equal to the first, leaving two entries.
  std::unordered_set<Digest> set{*a, *e, *a};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Digest, RejectsAnythingButSixtyFourLowercaseDigits) {
  std::string upper(kAbc);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // In order: uppercase, one digit short, one too many, empty, a letter past f in the last place,
  // and a leading space at the right length.
  const std::string cases[] = {
      upper, std::string(kAbc.substr(0, 63)),       std::string(kAbc) + "0",
      "",    std::string(kAbc.substr(0, 63)) + "g", " " + std::string(kAbc.substr(1)),
  };
  for (const auto& text : cases) {
    const auto digest = Digest::parse(text);
    ASSERT_FALSE(digest) << text;
    EXPECT_EQ(digest.error().to_string(),
              "a SHA-256 is 64 lowercase hexadecimal digits, and \"" + text + "\" is not one");
  }
}

// Every byte in every place of a word the reader takes at once: a lowercase digit is read as its
// value, anything else refuses the whole text.
TEST(Digest, EveryByteInEveryPlaceIsReadOrRefused) {
  // Works out the expected value separately from the reader under test; -1 marks a byte that must
  // be refused.
  const auto value = [](int c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // The places cover both digits of a byte, the edges of the first eight characters, the middle
  // and the very end.
  for (const std::size_t at : {0, 1, 6, 7, 8, 33, 62, 63}) {
    for (int c = 0; c < 256; ++c) {
      std::string text(kAbc);
      text[at] = static_cast<char>(c);
      const auto digest = Digest::parse(text);
      ASSERT_EQ(digest.has_value(), value(c) >= 0) << at << " " << c;
      if (!digest) continue;
      // Clearing the lowest bit of the place gives the high digit of its pair, and setting it
      // gives the low one: for place 33 these are digits 32 and 33, which make byte 16.
      const int high = value(static_cast<unsigned char>(text[at & ~std::size_t{1}]));
      const int low = value(static_cast<unsigned char>(text[at | 1]));
      EXPECT_EQ(digest->bytes()[at / 2], high << 4 | low) << at << " " << c;
      EXPECT_EQ(digest->to_string(), text);
    }
  }
}

TEST(Digest, HashesBytesAndStreams) {
  EXPECT_EQ(Digest::of_bytes(std::string_view()).to_string(), kEmpty);
  EXPECT_EQ(Digest::of_bytes(std::string_view("abc")).to_string(), kAbc);
  Sha256 hasher;
  hasher.update(std::string_view("a"));
  // An empty update in mid-stream must leave the digest unchanged.
  hasher.update(std::string_view(""));
  hasher.update(std::string_view("bc"));
  EXPECT_EQ(hasher.finish().to_string(), kAbc);
  // After finish the hasher starts over.
  EXPECT_EQ(hasher.finish().to_string(), kEmpty);
  // The context moves along with the hasher; finish has just restarted it, so only the "abc" fed
  // next counts.
  Sha256 moved = std::move(hasher);
  moved.update(std::string_view("abc"));
  EXPECT_EQ(moved.finish().to_string(), kAbc);
}

TEST(Digest, OfFileHashesWholeContentsAcrossBufferBoundaries) {
  hm_testing::TempDir dir;
  // Sizes around the 1 MiB buffer, with contents that differ per position.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{1} << 20,
                                 (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
    std::string contents(size, '\0');
    // i * 7 alone repeats every 256 bytes; i / 4096 shifts the pattern by one per block, so byte 0
    // is 0 and byte 4096 is 1.
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i * 7 + i / 4096);
    const auto path = dir / ("file" + std::to_string(size));
    hm_testing::write_file(path, contents);
    const auto digest = Digest::of_file(path);
    ASSERT_TRUE(digest) << digest.error().to_string();
    EXPECT_EQ(*digest, Digest::of_bytes(contents)) << size;
  }
}

TEST(Digest, OfFileNamesThePathOnFailure) {
  hm_testing::TempDir dir;
  const auto missing = dir / "missing";
  EXPECT_EQ(Digest::of_file(missing).error().to_string(),
            "opening " + missing.string() + ": No such file or directory");
  // A folder opens but cannot be read.
  EXPECT_EQ(Digest::of_file(dir.path()).error().to_string(),
            "hashing " + dir.path().string() + ": Is a directory");
  // Root may read a file whatever its mode, so this case would not fail for it.
  if (::geteuid() != 0) {
    const auto locked = dir / "locked";
    hm_testing::write_file(locked, "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(Digest::of_file(locked).error().to_string(),
              "opening " + locked.string() + ": Permission denied");
  }
}

}  // namespace
}  // namespace hm_wire
