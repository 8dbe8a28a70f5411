#include "wire/chunker.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>

namespace hm_wire {
namespace {

// splitmix64 from a fixed seed: a table anyone can regenerate, with well spread bits.
constexpr std::uint64_t kGearSeed = 0x486f6c6c6f776d65;  // "Hollowme"

constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = kGearSeed;
  for (auto& value : table) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}

constexpr auto kGear = make_gear();

// The hash "has no bit of the mask set" when it is below 2^(64 - bits), the mask being the high
// bits. Tested as a mask, with one branch a byte that is almost never taken: cheaper than folding
// several positions into one test, which costs more instructions a byte than the branch does.
constexpr std::uint64_t mask_of(unsigned bits) { return ~((std::uint64_t{1} << (64 - bits)) - 1); }

// The first position in [from, to) where the hash rolled over it has no bit of `mask` set, as the
// length of the chunk ending there; `to` when there is none. `hash` carries on between calls.
// Unrolled by eight: the loop is bound by the chain h -> 2h + gear (one lea a byte), and the
// unrolling takes the loop's own count and test off it.
inline std::size_t scan(const unsigned char* p, std::size_t from, std::size_t to,
                        std::uint64_t mask, std::uint64_t& hash) {
  std::uint64_t h = hash;
  std::size_t i = from;
#define HM_GEAR_STEP(k)               \
  h = (h << 1) + kGear[p[i + (k)]];   \
  if ((h & mask) == 0) [[unlikely]] { \
    hash = h;                         \
    return i + (k) + 1;               \
  }
  for (; i + 8 <= to; i += 8) {
    HM_GEAR_STEP(0)
    HM_GEAR_STEP(1)
    HM_GEAR_STEP(2)
    HM_GEAR_STEP(3)
    HM_GEAR_STEP(4)
    HM_GEAR_STEP(5)
    HM_GEAR_STEP(6)
    HM_GEAR_STEP(7)
  }
  for (; i < to; ++i) {
    HM_GEAR_STEP(0)
  }
#undef HM_GEAR_STEP
  hash = h;
  return to;
}

}  // namespace

bool valid(const ChunkerParameters& parameters) {
  return parameters.min > 0 && parameters.min < parameters.average &&
         parameters.average < parameters.max && parameters.max <= kLargestChunk &&
         parameters.average >= 64 && std::has_single_bit(parameters.average);
}

std::size_t cut(std::span<const std::byte> data, const ChunkerParameters& parameters) {
  const std::size_t size = data.size();
  if (size <= parameters.min) return size;
  const std::size_t end = size < parameters.max ? size : parameters.max;
  const std::size_t normal = end < parameters.average ? end : parameters.average;
  // Normalised chunking, two bits either side of the average's own: cuts before the average are
  // four times rarer than plain gear chunking would make them, and four times likelier after it.
  const auto bits = static_cast<unsigned>(std::countr_zero(parameters.average));
  const std::uint64_t strict = mask_of(bits + 2);
  const std::uint64_t loose = mask_of(bits - 2);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::uint64_t hash = 0;
  const std::size_t first = scan(p, parameters.min, normal, strict, hash);
  if (first < normal) return first;
  return scan(p, normal, end, loose, hash);
}

const std::array<std::uint64_t, 256>& gear_table() { return kGear; }

ChunkHash chunk_hash(std::span<const std::byte> chunk) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), digest);
  ChunkHash hash;
  std::copy_n(digest, hash.size(), hash.begin());
  return hash;
}

}  // namespace hm_wire
