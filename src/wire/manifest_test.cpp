/*
 * Checks how release documents, channel pointers and file records are read, checked and written,
 * down to the exact text of an error. Builder functions make JSON on one line with chosen parts
 * swapped, so a case can differ from a good document in one place and `at` can work out the column
 * its error must name. Round-trip tests feed the writers' output back to the readers. The tests
 * share nothing but constants, so their order does not matter.
 */
#include "wire/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/build_settings.hpp"

namespace hm_wire {
namespace {

// A digest is 64 hex digits. The letters differ so that digests read into each other's fields
// would show, and kA sorts below kB, which the FileEntry ordering test relies on.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A release manifest with `files` (the inside of the array) and `game`, other fields fixed.
std::string release_text(std::string_view files, std::string_view game = "Game/hollowmere",
                         std::string_view schema = "1") {
  // Doubled braces are fmt's escape for a single one. `schema` goes in unquoted, so a caller can
  // pass text such as 1.0 or -1. The last character must stay the closing brace, because with_key
  // inserts just before it.
  return fmt::format(
      R"({{"schema": {}, "platform": "macos-arm64", "version": "2026.09.18.2", "commit": "4f2a9c1",)"
      R"( "published": "2026-09-18T12:00:00Z", "launcher": {{"sha256": "{}", "size": 10}},)"
      R"( "bootstrap": {{"sha256": "{}", "size": 20, "name": "Hollowmere.zip"}},)"
      R"( "game": "{}", "files": [{}]}})",
      schema, kA, kB, game, files);
}

std::string file(std::string_view path, const std::string& digest = kC, std::uint64_t size = 3) {
  return fmt::format(R"({{"path": "{}", "sha256": "{}", "size": {}}})", path, digest, size);
}

// Must stay below kA and kC: strings at namespace scope are initialised in order of definition
// within a source file, and file() reads both here. The paths are in byte order, 'D' (0x44) before
// 'h' (0x68), as Release::check demands.
const std::string kFiles = file("Game/Data/levels.pak") + ", " + file("Game/hollowmere", kA, 10);

std::string pointer_text(std::string_view schema = "1", std::string_view version = "2026.09.18.2") {
  return fmt::format(
      R"({{"schema": {}, "platform": "macos-arm64", "channel": "test", "version": "{}",)"
      R"( "published": "2026-09-18T12:00:00+02:00", "total_bytes": 33,)"
      R"( "bootstrap": {{"sha256": "{}", "size": 20, "name": "Hollowmere.zip"}}}})",
      schema, version, kB);
}

// "line 1 column N" of the first `marker` in a one-line text.
std::string at(std::string_view text, std::string_view marker) {
  // find counts from 0, columns from 1. A marker that is missing gives npos, which wraps to column
  // 0 and fails the comparison. The first match is the one used: "-1" also occurs in the dates,
  // but the schema stands before them.
  return fmt::format("line 1 column {}", text.find(marker) + 1);
}

TEST(ChannelPointer, ReadsEveryField) {
  const auto pointer = ChannelPointer::from_json(pointer_text());
  ASSERT_TRUE(pointer) << pointer.error().to_string();
  EXPECT_EQ(pointer->schema, 1u);
  EXPECT_EQ(pointer->platform, hm_core::Platform::MacosArm64);
  EXPECT_EQ(pointer->channel, Channel::Test);
  EXPECT_EQ(pointer->version.to_string(), "2026.09.18.2");
  EXPECT_EQ(pointer->published.to_string(), "2026-09-18T10:00:00Z");
  EXPECT_EQ(pointer->total_bytes, 33u);
  EXPECT_EQ(pointer->bootstrap,
            (Bootstrap{*Digest::parse(kB), 20, *BootstrapName::parse("Hollowmere.zip")}));
}

TEST(ChannelPointer, KeyOrderAndUnknownKeysDoNotMatter) {
  // Unknown keys sit at the top level and inside the bootstrap, with nested and empty values, so
  // the reader has to skip whole values. The time is 10:00Z here and 12:00+02:00 in pointer_text,
  // one instant written two ways.
  const std::string shuffled = fmt::format(
      R"({{"extra": {{"a": [1, {{}}]}}, "bootstrap": {{"name": "Hollowmere.zip", "size": 20,)"
      R"( "sha256": "{}", "mirror": null}}, "total_bytes": 33, "published":)"
      R"( "2026-09-18T10:00:00Z", "version": "2026.09.18.2", "list": [[], "x"], "channel": "test",)"
      R"( "platform": "macos-arm64", "schema": 1}}   )",
      kB);
  EXPECT_EQ(ChannelPointer::from_json(shuffled), ChannelPointer::from_json(pointer_text()));
}

TEST(ChannelPointer, ErrorsCarryTheDocumentContextOrTheLabel) {
  const auto bad_version = pointer_text("1", "2026.9.18.2");
  // 2^32, one more than 32 bits hold, so it fails as a number before any schema check.
  const auto big_schema = pointer_text("4294967296");
  // A document that reads but has another schema is named by its channel and platform; one that
  // fails to read gets the fixed context instead. A missing field is reported at the object's
  // closing brace, which in `{"schema": 1}` is column 13.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {pointer_text("2"),
       fmt::format("the test pointer for macos-arm64 is schema 2 and this launcher reads schema 1: "
                   "the launcher is older than the release, and the current one is at "
                   "{}/macos-arm64",
                   HM_DOWNLOAD_PAGE)},
      {pointer_text("0"),
       "the test pointer for macos-arm64 is schema 0 and this launcher reads schema 1: no reader "
       "for the older one is kept"},
      {bad_version, "reading a channel pointer: \"2026.9.18.2\" names no month at " +
                        at(bad_version, "\"2026.9")},
      {big_schema,
       "reading a channel pointer: number out of range, expected an unsigned 32-bit integer at " +
           at(big_schema, "4294967296")},
      {R"({"schema": 1})",
       "reading a channel pointer: missing field `platform` at line 1 column 13"},
      {"", "reading a channel pointer: expected a value at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) {
    const auto pointer = ChannelPointer::from_json(text);
    ASSERT_FALSE(pointer) << text;
    EXPECT_EQ(pointer.error().to_string(), error);
  }
}

TEST(ChannelPointer, WrittenDocumentReadsBackEqual) {
  const auto pointer = ChannelPointer::from_json(pointer_text());
  ASSERT_TRUE(pointer);
  const auto text = pointer->to_json();
  EXPECT_EQ(ChannelPointer::from_json(text), pointer);
  // Equality after a round trip says nothing about key order, so the text is compared too. The 57
  // characters are 2 for the brace line, 15 for the schema line, 29 for the platform line and 11
  // up to the end of "channel".
  EXPECT_EQ(text.substr(0, 57),
            "{\n  \"schema\": 1,\n  \"platform\": \"macos-arm64\",\n  \"channel\"");
}

TEST(Release, ReadsEveryField) {
  const auto release = Release::from_json(release_text(kFiles));
  ASSERT_TRUE(release) << release.error().to_string();
  EXPECT_EQ(release->schema, 1u);
  EXPECT_EQ(release->platform, hm_core::Platform::MacosArm64);
  EXPECT_EQ(release->version.to_string(), "2026.09.18.2");
  EXPECT_EQ(release->commit, "4f2a9c1");
  EXPECT_EQ(release->published.to_string(), "2026-09-18T12:00:00Z");
  EXPECT_EQ(release->launcher, (LauncherEntry{*Digest::parse(kA), 10}));
  EXPECT_EQ(release->bootstrap.name.str(), "Hollowmere.zip");
  EXPECT_EQ(release->game.str(), "Game/hollowmere");
  ASSERT_EQ(release->files.size(), 2u);
  EXPECT_EQ(release->files[0],
            (FileEntry{*RelativePath::parse("Game/Data/levels.pak"), *Digest::parse(kC), 3}));
  EXPECT_EQ(release->files[1].size, 10u);
}

TEST(Release, ChecksRunAfterTheWholeDocumentIsRead) {
  const std::string label = "the macos-arm64 release 2026.09.18.2";
  // Puts quotes around the 3 by replacing the nine characters `"size": 3`; a number given as a
  // string is refused, not converted.
  const auto size_text =
      release_text(file("Game/hollowmere")
                       .replace(file("Game/hollowmere").find("\"size\": 3"), 9, "\"size\": \"3\""));
  const auto fractional_schema = release_text(kFiles, "Game/hollowmere", "1.0");
  const auto negative_schema = release_text(kFiles, "Game/hollowmere", "-1");
  // For a document of n characters this text has n + 3, and the stray `{` is at column n + 2,
  // hence size() - 1 in the expected error.
  const auto second_value = release_text(kFiles) + " {}";
  // The game is not among these files either, but a bad path fails during reading, before the game
  // is looked for.
  const auto bad_path = release_text(file("Game/../x"));
  // The cases for a later check pass the earlier ones: the unsorted and repeated lists do contain
  // their game, and the missing-game cases have sorted files or none. "a.b" precedes "a/b" because
  // '.' is 0x2E and '/' is 0x2F. A repeated path is refused even when the digests differ, and the
  // game must match in letter case.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {release_text(kFiles, "Game/hollowmere", "2"),
       fmt::format("{} is schema 2 and this launcher reads schema 1: the launcher is older than "
                   "the release, and the current one is at {}/macos-arm64",
                   label, HM_DOWNLOAD_PAGE)},
      {release_text(kFiles, "Game/hollowmere", "0"),
       label +
           " is schema 0 and this launcher reads schema 1: no reader for the older one is kept"},
      // Another schema that also lacks a key: the document is read before its schema is checked.
      {R"({"schema": 2, "platform": "macos-arm64"})",
       "reading a release manifest: missing field `version` at line 1 column 40"},
      {release_text(file("a/b") + ", " + file("a/a"), "a/a"),
       label + ": a/b and a/a are out of order or named twice, and the files are sorted by path"},
      {release_text(file("a/b") + ", " + file("a/b", kA), "a/b"),
       label + ": a/b and a/b are out of order or named twice, and the files are sorted by path"},
      // Byte order: "a.b" sorts before "a/b", whatever a locale would say.
      {release_text(file("a/b") + ", " + file("a.b"), "a/b"),
       label + ": a/b and a.b are out of order or named twice, and the files are sorted by path"},
      {release_text(""),
       label + ": the game is Game/hollowmere and no file of the release is at that path"},
      {release_text(kFiles, "game/Hollowmere"),
       label + ": the game is game/Hollowmere and no file of the release is at that path"},
      {fractional_schema,
       "reading a release manifest: invalid type: a number with a fraction or an exponent, "
       "expected an unsigned 32-bit integer at " +
           at(fractional_schema, "1.0")},
      {negative_schema,
       "reading a release manifest: number out of range, expected an unsigned 32-bit integer at " +
           at(negative_schema, "-1")},
      {size_text,
       "reading a release manifest: invalid type: a string, expected an unsigned 64-bit integer "
       "at " +
           at(size_text, "\"3\"")},
      {second_value,
       fmt::format(
           "reading a release manifest: trailing characters after the document at line 1 column {}",
           second_value.size() - 1)},
      {bad_path,
       "reading a release manifest: \"Game/../x\" is no path inside the install: it holds a "
       "`.` or `..` component at " +
           at(bad_path, "\"Game/..")},
  };
  for (const auto& [text, error] : cases) {
    const auto release = Release::from_json(text);
    ASSERT_FALSE(release) << text;
    EXPECT_EQ(release.error().to_string(), error);
  }
  // Whitespace after the document is fine.
  EXPECT_TRUE(Release::from_json(release_text(kFiles) + " \n\t\r\n"));
}

TEST(Release, WrittenDocumentReadsBackEqual) {
  auto release = Release::from_json(release_text(kFiles));
  ASSERT_TRUE(release);
  const auto text = release->to_json();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(Release::from_json(*text), release);
  // A commit that is not UTF-8 cannot be written as JSON.
  release->commit = "\xff";
  // The byte 0xFF occurs nowhere in UTF-8. The words after the context are nlohmann/json's own, so
  // a library release that rewords them would fail this line.
  EXPECT_EQ(release->to_json().error().to_string(),
            "writing a release manifest: [json.exception.type_error.316] invalid UTF-8 byte at "
            "index 0: 0xFF");
}

// --- The chunk_indexes key ---

constexpr std::string_view kIndexes =
    R"({"chunker": "fastcdc-gear-1", "hash": "sha256-128", "min": 16384, "average": 32768,)"
    R"( "max": 131072, "smallest": 262144})";

// The manifest of release_text with `key` put after the files, before the closing brace.
std::string with_key(std::string_view key) {
  std::string text = release_text(kFiles);
  // The key goes in exactly as given, which lets a caller pass two keys at once or broken JSON.
  text.insert(text.size() - 1, fmt::format(", {}", key));
  return text;
}

TEST(ReleaseChunkIndexes, PresentReadsAndChangesNothingElse) {
  const auto plain = Release::from_json(release_text(kFiles));
  const auto announced =
      Release::from_json(with_key(fmt::format(R"("chunk_indexes": {})", kIndexes)));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(announced) << announced.error().to_string();
  EXPECT_EQ(plain->chunk_indexes, std::nullopt);
  EXPECT_EQ(announced->chunk_indexes, (ChunkIndexes{{16384, 32768, 131072}, 262144}));
  // Clearing this one field and comparing whole values covers the other fields through the
  // defaulted ==.
  auto rest = *announced;
  rest.chunk_indexes.reset();
  EXPECT_EQ(rest, *plain);

  // Anywhere in the document, and with keys of its own it does not know.
  const std::string first = R"({"chunk_indexes": {"later": [1, {"x": null}], )" +
                            std::string(kIndexes.substr(1)) + ", " + release_text(kFiles).substr(1);
  // The text was joined by dropping the opening brace of kIndexes and of the manifest, so the key
  // comes first in the document and holds an unknown "later" of its own.
  const auto early = Release::from_json(first);
  ASSERT_TRUE(early) << early.error().to_string();
  EXPECT_EQ(early->chunk_indexes, announced->chunk_indexes);
}

// Whatever is wrong inside the key, the manifest reads as one without it: an extra never stops an
// install.
TEST(ReleaseChunkIndexes, AnythingWrongInsideReadsAsAbsent) {
  // Swaps the first match of `from`. If there is none, EXPECT_NE reports it and replace at npos
  // throws std::out_of_range, so an unchanged, valid key cannot slip into the list.
  const auto indexes = [](std::string_view from, std::string_view to) {
    std::string text(kIndexes);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return fmt::format(R"("chunk_indexes": {})", text);
  };
  // A braced list in a range-for needs one type throughout, hence std::string around the plain
  // literals. As for the numbers, 30000 lies between 2^14 and 2^15, and 33554432 is 32 MiB, twice
  // the limit. The last two cases repeat valid text: repetition alone is enough to drop the key.
  for (const std::string& key : {
           std::string(R"("chunk_indexes": null)"),
           std::string(R"("chunk_indexes": "fastcdc-gear-1")"),
           std::string(R"("chunk_indexes": [16384, 32768, 131072])"),
           std::string(R"("chunk_indexes": {})"),
           indexes("fastcdc-gear-1", "fastcdc-gear-2"),
           indexes("sha256-128", "blake3-128"),
           indexes(R"("min": 16384, )", ""),
           indexes("16384", "\"16384\""),
           indexes("16384", "-1"),
           indexes("16384", "1.5"),
           indexes("16384", "4294967296"),
           indexes("16384", "0"),
           indexes("32768", "30000"),      // not a power of two
           indexes("131072", "32768"),     // max not above the average
           indexes("131072", "33554432"),  // max above 16 MiB
           indexes(R"("hash": "sha256-128")", R"("hash": "sha256-128", "hash": "sha256-128")"),
           fmt::format(R"("chunk_indexes": {}, "chunk_indexes": {})", kIndexes, kIndexes),
       }) {
    const auto release = Release::from_json(with_key(key));
    ASSERT_TRUE(release) << key << ": " << release.error().to_string();
    EXPECT_EQ(release->chunk_indexes, std::nullopt) << key;
  }
}

// The key is JSON like any other: text that is not JSON fails the document as it would in a
// reader that skips the key, with the same error.
TEST(ReleaseChunkIndexes, TextThatIsNotJsonFailsAsAnyUnknownKeyWould) {
  // JSON wants a digit after the point, so `1.` is malformed. Both key names are 13 characters
  // long, which keeps any column in the two errors the same; a new name needs that length too.
  const auto broken = Release::from_json(with_key(R"("chunk_indexes": {"min": 1.}, "x": 1)"));
  const auto skipped = Release::from_json(with_key(R"("other_indexes": {"min": 1.}, "x": 1)"));
  ASSERT_FALSE(broken);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(broken.error().to_string(), skipped.error().to_string());
}

TEST(ReleaseChunkIndexes, WrittenLastAndReadBackEqual) {
  auto release = Release::from_json(release_text(kFiles));
  ASSERT_TRUE(release);
  const auto without = release->to_json();
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("chunk_indexes"), std::string::npos);

  release->chunk_indexes = ChunkIndexes{{16384, 32768, 131072}, 262144};
  const auto text = release->to_json();
  ASSERT_TRUE(text);
  // Matching through the brace that closes the document is what shows the key is written last.
  EXPECT_TRUE(
      text->ends_with("  \"chunk_indexes\": {\n    \"chunker\": \"fastcdc-gear-1\",\n    \"hash\": "
                      "\"sha256-128\",\n    \"min\": 16384,\n    \"average\": 32768,\n    \"max\": "
                      "131072,\n    \"smallest\": 262144\n  }\n}"))
      << *text;
  EXPECT_EQ(Release::from_json(*text), release);
}

TEST(FileEntry, WritesKeysInOrderAndReadsBackEqual) {
  // The size is 2^64 - 1, the largest the field holds. Passing it through a double, exact only up
  // to 2^53, would change it.
  const FileEntry entry{*RelativePath::parse("Game/Data/levels.pak"), *Digest::parse(kC),
                        18446744073709551615u};
  const nlohmann::ordered_json json = entry;
  EXPECT_EQ(json.dump(2), "{\n  \"path\": \"Game/Data/levels.pak\",\n  \"sha256\": \"" + kC +
                              "\",\n  \"size\": 18446744073709551615\n}");
  const auto back = json::read_document<FileEntry>(json.dump(2), FileEntry::read_json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, entry);

  const LauncherEntry launcher{*Digest::parse(kA), 7};
  const nlohmann::ordered_json launcher_json = launcher;
  EXPECT_EQ(launcher_json.dump(), "{\"sha256\":\"" + kA + "\",\"size\":7}");
  EXPECT_EQ(json::read_document<LauncherEntry>(launcher_json.dump(), LauncherEntry::read_json),
            launcher);
}

TEST(FileEntry, OrdersByPathThenDigestThenSize) {
  const auto entry = [](std::string_view path, const std::string& digest, std::uint64_t size) {
    return FileEntry{*RelativePath::parse(path), *Digest::parse(digest), size};
  };
  // In this pair and the next the later fields point the other way, so comparing fields in the
  // wrong order would fail: "a" comes first here although kC and 1 are above kA and 0.
  EXPECT_LT(entry("a", kC, 1), entry("b", kA, 0));
  EXPECT_LT(entry("a", kA, 9), entry("a", kB, 1));
  EXPECT_LT(entry("a", kA, 1), entry("a", kA, 2));
  EXPECT_EQ(entry("a", kA, 1), entry("a", kA, 1));
}

}  // namespace
}  // namespace hm_wire
