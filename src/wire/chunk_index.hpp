// A blob's chunk index: the blob cut by the chunker, one entry per chunk (its length and its
// chunk hash), kept at the origin as chunks/{the blob's digest} beside the blob. Named by the
// blob, it is written once, never changes, and serves every release that holds the blob.
//
// The object, binary and little-endian:
//   "HMCHUNK1" | blob size u64 | blob SHA-256 (32 bytes) | min u32 | average u32 | max u32 |
//   count u32 | count x { length u32 | chunk hash (16 bytes) }
// An index is never trusted beyond its shape: whatever is put together from it is checked whole
// against the blob's digest at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wire/chunker.hpp"
#include "wire/digest.hpp"

namespace hm_wire {

struct ChunkEntry {
  std::uint32_t length;
  ChunkHash hash;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct ChunkIndex {
  Digest blob;
  std::uint64_t size;
  ChunkerParameters chunker;
  std::vector<ChunkEntry> chunks;  // in the blob's order; their lengths add up to `size`

  // The object's bytes.
  std::string encode() const;
  // Reads an index fetched for the blob `blob` of `size` bytes, cut with `expected`. Fails, naming
  // what is wrong, unless the magic, the blob, its size and the parameters are the ones asked for,
  // every length is 1 to max, the lengths add up to the size and nothing follows the last entry.
  static hm_core::Result<ChunkIndex> parse(std::string_view bytes, const Digest& blob,
                                           std::uint64_t size, const ChunkerParameters& expected);

  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

// The bytes an index of `count` chunks takes.
std::uint64_t encoded_size(std::uint64_t count);

// Cuts a stream fed to it piece by piece, as it is read or hashed, into the entries of its index;
// the same entries whatever the pieces. Holds at most `max` bytes beyond the piece it is given.
class Chunking {
 public:
  explicit Chunking(const ChunkerParameters& parameters);

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The entries of everything fed so far, the last chunk cut at the end of the stream. The object
  // then starts over empty.
  std::vector<ChunkEntry> finish();

 private:
  void cut_while(std::size_t keep);

  ChunkerParameters parameters_;
  std::vector<std::byte> pending_;  // bytes not yet in a chunk
  std::vector<ChunkEntry> chunks_;
};

// The index of the file at `path` (its digest and size too), read once, 1 MiB at a time. Fails
// with "indexing {path}" over the system error.
hm_core::Result<ChunkIndex> index_file(const std::filesystem::path& path,
                                       const ChunkerParameters& parameters);

}  // namespace hm_wire
