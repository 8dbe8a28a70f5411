// The content-defined chunker shared by the publishing tool (which writes each large blob's chunk
// index) and the launcher (which cuts its installed files the same way to find chunks it already
// has). Both sides must cut the same bytes at the same places, so everything that decides a cut
// point is fixed here: the gear table, the two masks and the size bounds.
//
// A gear rolling hash, h = (h << 1) + gear[byte], over 64 bits, in the manner of FastCDC: no cut
// before `min` bytes (those are not even hashed), a strict mask until `average` and a looser one
// after it (which keeps chunk sizes close to the average), a forced cut at `max`. The masks test
// the high bits of h, which depend on the last 64 bytes; the low bits depend on only the last few.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hm_wire {

struct ChunkerParameters {
  std::uint32_t min;      // no chunk is shorter, but the last of a stream
  std::uint32_t average;  // a power of two: where the looser mask starts
  std::uint32_t max;      // a chunk is cut here whatever its bytes

  friend bool operator==(const ChunkerParameters&, const ChunkerParameters&) = default;
};

// The largest `max` either side accepts: it bounds a chunk held in memory.
inline constexpr std::uint32_t kLargestChunk = 16u << 20;

// The parameters every index this tool writes uses, chosen by measurement on a patched game.
inline constexpr ChunkerParameters kChunker{16u << 10, 32u << 10, 128u << 10};

// Whether `parameters` are ones the chunker works with: 0 < min < average < max <= 16 MiB, the
// average a power of two of at least 64.
bool valid(const ChunkerParameters& parameters);

// The length of the first chunk of `data`. The caller passes at least `max` bytes unless `data` is
// the rest of the stream; `data.size() <= min` gives `data.size()`. `parameters` are valid.
std::size_t cut(std::span<const std::byte> data, const ChunkerParameters& parameters);

// The gear table: 256 fixed values from splitmix64, for the known-answer tests.
const std::array<std::uint64_t, 256>& gear_table();

// A chunk's strong hash: the first 16 bytes of its SHA-256. The whole blob is checked at the end,
// so 128 bits only have to keep two different chunks from being taken for each other.
using ChunkHash = std::array<std::uint8_t, 16>;
ChunkHash chunk_hash(std::span<const std::byte> chunk);

}  // namespace hm_wire
