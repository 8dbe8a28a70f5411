// A chunk index comes from the origin, so its reader takes any bytes. It is asked for the blob,
// size and parameters the bytes themselves claim (so the fuzzer gets past the header), and for
// the default parameters: an accepted index is exactly what encoding it gives back, and its
// chunks are 1 to max bytes each and add up to the size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "wire/chunk_index.hpp"

namespace {

std::uint64_t little(const std::uint8_t* p, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{p[i]} << (8 * i);
  return value;
}

void check(std::string_view bytes, const hm_wire::Digest& blob, std::uint64_t size,
           const hm_wire::ChunkerParameters& parameters) {
  const auto index = hm_wire::ChunkIndex::parse(bytes, blob, size, parameters);
  if (!index) {
    if (index.error().to_string().empty()) std::abort();
    return;
  }
  if (index->encode() != bytes || index->blob != blob || index->size != size) std::abort();
  std::uint64_t total = 0;
  for (const auto& chunk : index->chunks) {
    if (chunk.length == 0 || chunk.length > parameters.max) std::abort();
    total += chunk.length;
  }
  if (total != size) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  hm_wire::Digest::Bytes claimed{};
  std::uint64_t claimed_size = 0;
  hm_wire::ChunkerParameters claimed_parameters = hm_wire::kChunker;
  if (size >= 64) {
    claimed_size = little(data + 8, 8);
    std::memcpy(claimed.data(), data + 16, claimed.size());
    claimed_parameters = {static_cast<std::uint32_t>(little(data + 48, 4)),
                          static_cast<std::uint32_t>(little(data + 52, 4)),
                          static_cast<std::uint32_t>(little(data + 56, 4))};
  }
  check(bytes, hm_wire::Digest(claimed), claimed_size, claimed_parameters);
  check(bytes, hm_wire::Digest(claimed), claimed_size, hm_wire::kChunker);
  return 0;
}
