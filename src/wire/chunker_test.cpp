#include "wire/chunker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "wire/chunk_index.hpp"

namespace hm_wire {
namespace {

// Small bounds so that a small buffer holds many chunks.
constexpr ChunkerParameters kSmall{512, 2048, 8192};

// `size` bytes of std::mt19937_64 from `seed`: the same on every machine.
std::vector<std::byte> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::byte> out(size);
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::vector<std::size_t> lengths(std::span<const std::byte> data, const ChunkerParameters& p) {
  std::vector<std::size_t> out;
  while (!data.empty()) {
    out.push_back(cut(data, p));
    data = data.subspan(out.back());
  }
  return out;
}

// The launcher and the publishing tool must agree on every cut for ever: these figures pin the
// table and the cutting rule, so a change to either shows here first.
TEST(Chunker, KnownAnswers) {
  const auto& gear = gear_table();
  EXPECT_EQ(gear[0], 0xbdf047a3a85d8de6u);
  EXPECT_EQ(gear[1], 0x246d703fc56b89b5u);
  EXPECT_EQ(gear[255], 0xd14c9626068d36c7u);

  // Worked out byte by byte, apart from this code, from the table and the rule in chunker.hpp.
  const auto data = random_bytes(64 << 10, 34);
  EXPECT_EQ(lengths(data, kSmall),
            (std::vector<std::size_t>{4121, 3162, 2501, 2232, 2420, 2826, 2457, 2441, 2081,
                                      2279, 3078, 1055, 2906, 2231, 1320, 3976, 2356, 2335,
                                      2174, 3175, 2454, 2288, 2724, 2358, 2416, 2150, 20}));
  const auto big = random_bytes(1 << 20, 35);
  EXPECT_EQ(lengths(big, kChunker),
            (std::vector<std::size_t>{46433, 37998, 34096, 33571, 33086, 50513, 38994,
                                      51944, 38515, 33709, 35528, 37475, 33423, 46326,
                                      35337, 36887, 34056, 60107, 36250, 37680, 39040,
                                      39629, 37522, 34747, 35672, 33841, 28505, 7692}));

  // The chunk hash is the first half of the SHA-256 ("abc" is FIPS 180-2's example).
  const std::string_view abc = "abc";
  EXPECT_EQ(chunk_hash(std::as_bytes(std::span(abc.data(), abc.size()))),
            (ChunkHash{0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d,
                       0xae, 0x22, 0x23}));
}

// The rule in chunker.hpp, one byte at a time and nothing else: the chunker's own loop is unrolled
// and ends its runs at the average and at max, and must cut where this does at every length.
std::size_t cut_byte_by_byte(std::span<const std::byte> data, const ChunkerParameters& p) {
  if (data.size() <= p.min) return data.size();
  const std::size_t end = std::min<std::size_t>(data.size(), p.max);
  const auto bits = static_cast<unsigned>(std::countr_zero(p.average));
  std::uint64_t h = 0;
  for (std::size_t i = p.min; i < end; ++i) {
    h = (h << 1) + gear_table()[static_cast<unsigned char>(data[i])];
    // No chunk is cut at exactly the average by its bytes: the strict run ends before testing
    // there. Indexes already published are cut so, and both sides must keep cutting alike.
    if (i + 1 == p.average) continue;
    if ((h >> (64 - (i < p.average ? bits + 2 : bits - 2))) == 0) return i + 1;
  }
  return end;
}

TEST(Chunker, CutsAsTheRuleSaysAtEveryLength) {
  const auto random = random_bytes(40000, 5);
  // Few distinct bytes: cuts fall wherever the hash happens to be small, not where random bytes
  // put them, so runs end in every place the loop has.
  const auto sparse = [] {
    std::vector<std::byte> out(40000);
    std::mt19937 pick(6);
    for (auto& b : out) b = static_cast<std::byte>(pick() % 3);
    return out;
  }();
  for (const auto& p : {kSmall, ChunkerParameters{64, 128, 129}, ChunkerParameters{13, 64, 1001},
                        ChunkerParameters{100, 256, 4099}}) {
    for (const auto* bytes : {&random, &sparse}) {
      for (std::size_t at = 0; at + p.max < bytes->size(); at += 997) {
        // Every length up to a little past max, from many starting points.
        for (std::size_t size = 0; size <= p.max + 9; size += size < p.min + 40 ? 1 : 7) {
          const auto data = std::span(*bytes).subspan(at, size);
          ASSERT_EQ(cut(data, p), cut_byte_by_byte(data, p))
              << p.min << "/" << p.average << "/" << p.max << " at " << at << " size " << size;
        }
      }
    }
  }
}

TEST(Chunker, ChunksStayWithinTheBounds) {
  const auto data = random_bytes(4 << 20, 1);
  const auto zeros = std::vector<std::byte>(1 << 20);  // one hash value all along
  for (const auto* bytes : {&data, &zeros}) {
    for (const auto& p : {kSmall, kChunker, ChunkerParameters{64, 128, 129}}) {
      const auto cuts = lengths(*bytes, p);
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        ASSERT_GE(cuts[i], p.min + 1) << i;  // no cut inside the first min bytes
        ASSERT_LE(cuts[i], p.max) << i;
      }
      ASSERT_GE(cuts.back(), 1u);
      ASSERT_LE(cuts.back(), p.max);
    }
  }
  // What is no longer than min is one chunk; the rest of a stream shorter than max is cut where
  // its bytes say, or at its end.
  EXPECT_EQ(cut(std::span(data).first(512), kSmall), 512u);
  EXPECT_EQ(cut(std::span(data).first(1), kSmall), 1u);
  EXPECT_EQ(cut(std::span<const std::byte>(), kSmall), 0u);
  const auto rest = std::span(data).first(4000);
  EXPECT_EQ(cut(rest, kSmall), std::min<std::size_t>(cut(data, kSmall), 4000));
}

// Fed in pieces of any size, the stream is cut where the whole buffer is: the publishing tool cuts
// as it reads, the launcher over whole files.
TEST(Chunker, TheSameCutsWhateverThePieces) {
  const auto data = random_bytes(3 << 20, 2);
  std::vector<ChunkEntry> whole;
  for (std::span<const std::byte> rest(data); !rest.empty();) {
    const auto chunk = rest.first(cut(rest, kChunker));
    whole.push_back({static_cast<std::uint32_t>(chunk.size()), chunk_hash(chunk)});
    rest = rest.subspan(chunk.size());
  }
  for (const std::size_t piece :
       {std::size_t{1} << 20, std::size_t{kChunker.max}, std::size_t{kChunker.max} - 1,
        std::size_t{kChunker.max} + 1, std::size_t{4093}, std::size_t{data.size()}}) {
    Chunking chunking(kChunker);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      chunking.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    EXPECT_EQ(chunking.finish(), whole) << piece;
  }
  // Random piece sizes, some of them empty.
  std::mt19937 random(7);
  Chunking chunking(kChunker);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t piece = std::min<std::size_t>(random() % 300000, data.size() - at);
    chunking.update(std::span(data).subspan(at, piece));
    at += piece;
  }
  EXPECT_EQ(chunking.finish(), whole);
  EXPECT_EQ(chunking.finish(), std::vector<ChunkEntry>());  // started over, empty
}

// An edit moves only the cuts near it: the chunks before it and, once the hash has met the old
// bytes again, every chunk after it are the old ones (shifted). That is what a patch reuses.
TEST(Chunker, CutsSurviveAnEdit) {
  const auto old_bytes = random_bytes(8 << 20, 3);
  const auto old_cuts = lengths(old_bytes, kChunker);
  struct Edit {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::size_t inserted;
  };
  for (const Edit& edit :
       {Edit{"insert 1 byte", 4 << 20, 0, 1}, Edit{"insert 100 KiB", 3 << 20, 0, 100 << 10},
        Edit{"insert at the start", 0, 0, 5000}, Edit{"remove 777 bytes", 5 << 20, 777, 0},
        Edit{"rewrite 1 MiB", 2 << 20, 1 << 20, 1 << 20}}) {
    std::vector<std::byte> bytes(old_bytes.begin(), old_bytes.begin() + edit.at);
    const auto inserted = random_bytes(edit.inserted, 99);
    bytes.insert(bytes.end(), inserted.begin(), inserted.end());
    bytes.insert(bytes.end(), old_bytes.begin() + edit.at + edit.removed, old_bytes.end());
    const auto cuts = lengths(bytes, kChunker);

    std::size_t same_before = 0;
    while (same_before < std::min(cuts.size(), old_cuts.size()) &&
           cuts[same_before] == old_cuts[same_before]) {
      ++same_before;
    }
    std::size_t same_after = 0;
    while (same_after < std::min(cuts.size(), old_cuts.size()) - same_before &&
           cuts[cuts.size() - 1 - same_after] == old_cuts[old_cuts.size() - 1 - same_after]) {
      ++same_after;
    }
    // The chunks that differ, old and new, cover the edit and little more than a chunk either
    // side of it.
    std::uint64_t changed = 0;
    for (std::size_t i = same_before; i < cuts.size() - same_after; ++i) changed += cuts[i];
    std::uint64_t replaced = 0;
    for (std::size_t i = same_before; i < old_cuts.size() - same_after; ++i) {
      replaced += old_cuts[i];
    }
    EXPECT_LE(changed, edit.inserted + 2 * kChunker.max) << edit.name;
    EXPECT_LE(replaced, edit.removed + 2 * kChunker.max) << edit.name;
    EXPECT_GT(same_after, old_cuts.size() / 4) << edit.name;
  }
}

TEST(Chunker, ValidParameters) {
  struct Case {
    ChunkerParameters parameters;
    bool valid;
  };
  for (const Case& c :
       {Case{kChunker, true}, Case{kSmall, true}, Case{{1, 64, 65}, true},
        Case{{16, 64, kLargestChunk}, true}, Case{{0, 64, 128}, false}, Case{{64, 64, 128}, false},
        Case{{16, 128, 128}, false}, Case{{16, 96, 256}, false}, Case{{8, 32, 128}, false},
        Case{{16, 64, kLargestChunk + 1}, false}}) {
    EXPECT_EQ(valid(c.parameters), c.valid)
        << c.parameters.min << "/" << c.parameters.average << "/" << c.parameters.max;
  }
}

}  // namespace
}  // namespace hm_wire
