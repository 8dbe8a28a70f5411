/*
 * Checks that a chunk index survives the trip to bytes and back, that its layout is exact to the
 * byte, and that damaged or mismatched bytes are refused with a precise message. Indexes are made
 * both by index_file over a temporary file and by Chunking over bytes in memory, and the two must
 * agree. The damage cases overwrite fields of one good encoding at fixed offsets, so they depend
 * on the layout that the byte-for-byte test pins.
 */
#include "wire/chunk_index.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace hm_wire {
namespace {

using hm_testing::TempDir;

constexpr ChunkerParameters kSmall{512, 2048, 8192};

// One draw per byte, of which the low 8 bits are kept. The standard fixes the output of
// std::mt19937, so a seed gives the same bytes, and so the same cuts, on every platform.
std::string random_text(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Builds in memory what index_file has to build from disk. finish() comes after update() because
// it closes the last chunk.
ChunkIndex index_of(std::string_view bytes, const ChunkerParameters& parameters) {
  Chunking chunking(parameters);
  chunking.update(bytes);
  return ChunkIndex{Digest::of_bytes(bytes), bytes.size(), parameters, chunking.finish()};
}

TEST(ChunkIndex, EncodesAndParsesBack) {
  TempDir dir;
  const std::string bytes = random_text(200000, 1);
  hm_testing::write_file(dir / "blob", bytes);
  const auto index = index_file(dir / "blob", kSmall);
  ASSERT_TRUE(index) << index.error().to_string();
  EXPECT_EQ(*index, index_of(bytes, kSmall));
  EXPECT_EQ(index->blob, Digest::of_bytes(bytes));
  EXPECT_EQ(index->size, bytes.size());
  // No chunk exceeds 8192 bytes, so 200000 bytes need at least 25 chunks wherever the cuts fall.
  EXPECT_GT(index->chunks.size(), 20u);

  const std::string encoded = index->encode();
  EXPECT_EQ(encoded.size(), encoded_size(index->chunks.size()));
  // Header: 8 magic + 8 size + 32 digest + 12 parameters + 4 count = 64. Entry: 4 length + 16 hash
  // = 20.
  EXPECT_EQ(encoded.size(), 64 + 20 * index->chunks.size());
  EXPECT_TRUE(encoded.starts_with("HMCHUNK1"));
  const auto back = ChunkIndex::parse(encoded, index->blob, index->size, kSmall);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *index);

  // An empty blob has no chunk; a blob no longer than min has one.
  hm_testing::write_file(dir / "empty", "");
  const auto empty = index_file(dir / "empty", kSmall);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_EQ(ChunkIndex::parse(empty->encode(), empty->blob, 0, kSmall), *empty);
  EXPECT_EQ(index_of("tiny", kSmall).chunks.size(), 1u);

  // The expected text comes from opening the same absent path, so the system's own wording is not
  // fixed here.
  EXPECT_EQ(index_file(dir / "missing", kSmall).error().to_string(),
            "indexing " + (dir / "missing").string() + ": " +
                hm_platform::files()
                    .open(dir / "missing", hm_platform::OpenMode::read)
                    .error()
                    .to_string());
}

// Little-endian, as the format says, byte for byte: another implementation reads what this writes.
TEST(ChunkIndex, TheBytesOfTheFormat) {
  const Digest blob = Digest::of_bytes("blob");
  // The size is 0x0105 and the first length 0x0102: two unlike bytes each, so a swapped byte order
  // would show. The lengths, 258 and 3, add up to the size, 261.
  const ChunkIndex index{blob, 0x0102 + 3, {0x10, 0x40, 0x200}, {{0x0102, {}}, {3, {0xAB}}}};
  const std::string bytes = index.encode();
  std::string expected = "HMCHUNK1";
  // The explicit count is needed because the literal holds zero bytes, where a plain C string
  // would end.
  expected += std::string("\x05\x01\0\0\0\0\0\0", 8);
  expected.append(reinterpret_cast<const char*>(blob.bytes().data()), 32);
  expected += std::string("\x10\0\0\0\x40\0\0\0\0\x02\0\0\x02\0\0\0", 16);
  expected += std::string("\x02\x01\0\0", 4) + std::string(16, '\0');
  expected += std::string("\x03\0\0\0\xAB", 5) + std::string(15, '\0');
  EXPECT_EQ(bytes, expected);
}

// Nothing of a fetched index is taken on trust beyond its shape; each damage names what is wrong.
TEST(ChunkIndex, DamagedIndexesAreRefused) {
  // At 8192 bytes a chunk at most, 50000 bytes give at least 7 chunks, so chunk 3 exists and is
  // not the last.
  const std::string bytes = random_text(50000, 2);
  const ChunkIndex index = index_of(bytes, kSmall);
  const std::string good = index.encode();
  const std::string name = "the chunk index of " + index.blob.to_string();
  // Replaces as many bytes as it writes, so the length and all later offsets stay put.
  const auto with = [&](std::size_t at, std::string_view replacement) {
    std::string out = good;
    out.replace(at, replacement.size(), replacement);
    return out;
  };
  // A chunk's length field: the entries start after the 64-byte header.
  const auto length_at = [](std::size_t chunk) { return 64 + 20 * chunk; };
  // Each cast keeps the low 8 bits: 8193 = 0x2001 becomes 01 20 00 00.
  const auto little = [](std::uint32_t value) {
    return std::string{static_cast<char>(value), static_cast<char>(value >> 8),
                       static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
  };
  // The case that adds one to this length needs it below 8192, or the range message would come
  // instead.
  const std::uint32_t first = index.chunks[0].length;
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // For "other size", 50000 is 0xC350, and a low byte of 01 makes it 49921. The out-of-bounds
  // lengths also spoil the sum, so those cases show that a chunk's bounds are reported before the
  // total.
  const Case cases[] = {
      {"empty", "", name + " is not a chunk index"},
      {"other magic", with(0, "HMCHUNK2"), name + " is not a chunk index"},
      {"header cut short", good.substr(0, 63), name + " is not a chunk index"},
      {"other blob", with(16, "x"), name + " describes the blob "},
      {"other size", with(8, "\x01"), name + " gives it "},
      {"other parameters", with(48, little(1024)),
       name + " was cut with 1024/2048/8192 bytes, not the release's 512/2048/8192"},
      {"one byte short", good.substr(0, good.size() - 1),
       fmt::format("{} is {} bytes long, where {} chunks take {}", name, good.size() - 1,
                   index.chunks.size(), good.size())},
      {"one byte more", good + "x",
       fmt::format("{} is {} bytes long, where {} chunks take {}", name, good.size() + 1,
                   index.chunks.size(), good.size())},
      {"a count far beyond the bytes", with(60, little(0xFFFFFFFF)),
       fmt::format("{} is {} bytes long, where 4294967295 chunks take {}", name, good.size(),
                   64 + 20 * std::uint64_t{0xFFFFFFFF})},
      {"a chunk of no bytes", with(length_at(3), little(0)),
       name + " gives chunk 3 a length of 0 bytes, outside 1 to 8192"},
      {"a chunk longer than max", with(length_at(0), little(8193)),
       name + " gives chunk 0 a length of 8193 bytes, outside 1 to 8192"},
      {"a chunk shorter than min before the last", with(length_at(0), little(1)),
       name + " gives chunk 0 a length of 1 bytes, below the 512 of every chunk but the last"},
      {"lengths that do not add up", with(length_at(0), little(first + 1)),
       fmt::format("{} has chunks adding up to {} bytes, where the blob has {}", name,
                   bytes.size() + 1, bytes.size())},
  };
  for (const Case& c : cases) {
    const auto parsed = ChunkIndex::parse(c.bytes, index.blob, index.size, kSmall);
    ASSERT_FALSE(parsed) << c.name;
    // Only the start is compared, as some messages go on to quote the damaged value.
    EXPECT_TRUE(parsed.error().to_string().starts_with(c.error))
        << c.name << ": " << parsed.error().to_string();
  }
  // Asked for another blob, size or chunker than the index's own.
  const Digest other = Digest::of_bytes("other");
  EXPECT_EQ(
      ChunkIndex::parse(good, other, index.size, kSmall).error().to_string(),
      "the chunk index of " + other.to_string() + " describes the blob " + index.blob.to_string());
  EXPECT_EQ(ChunkIndex::parse(good, index.blob, 7, kSmall).error().to_string(),
            fmt::format("{} gives it {} bytes, where it has 7", name, bytes.size()));
  EXPECT_FALSE(ChunkIndex::parse(good, index.blob, index.size, kChunker));
}

}  // namespace
}  // namespace hm_wire
