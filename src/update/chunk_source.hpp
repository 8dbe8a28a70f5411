// The chunk road of the download stage: a blob the origin keeps a chunk index for is put together
// from the chunks this machine already holds, and byte ranges of blob/{digest} for the rest.
//
//   1. prepare, before the first blob: the index of every missing blob of at least `smallest`
//      bytes is fetched on the download threads; then the seeds are cut with the release's
//      chunker, each chunk hashed as it is read, one file per task on the process-wide pool with
//      a bounded buffer each. Seeds are the files at the plan's paths as they stand before
//      placing (the old file at a blob's path, and every file the plan replaces or removes, so
//      content moved between files or folders is found), and a blob's ".part" left by a killed
//      run, which is checked chunk by chunk at the index's own offsets.
//   2. fetch, one blob per download thread: the part is assembled in place. Chunks that checked
//      out in it stay where they are, chunks found in a seed are cloned from it (neighbours in
//      one call), the rest are fetched as ranges, neighbours merged across small gaps, large
//      ones cut in pieces that transfers with nothing else to do help with. Then the part is
//      checked whole (size and SHA-256) before the stage renames it.
//
// Any failure on the road (no index, one that does not parse or add up, a range refused or short
// or of other bytes, a whole part that does not check out) costs that one blob a whole download
// through the whole-blob source, logged once as a warning "{digest} is downloaded whole: {why}".
// A range answered with the whole blob is kept as it came. Nothing of the road is trusted: the
// part is checked whole at the end, whatever it was made of.
//
// Log target: hm_update::apply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "update/client.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/layout.hpp"
#include "update/progress.hpp"
#include "wire/chunk_index.hpp"
#include "wire/chunker.hpp"
#include "wire/manifest.hpp"

namespace hm_update::download {

// How an origin answered a range.
enum class RangeAnswered {
  range,  // the bytes asked for
  whole,  // the whole blob, from offset 0, already checked (size and digest) by the origin
};

// Takes bytes of a blob at their offset in it.
using PartWrite = std::function<hm_core::Result<void>(std::uint64_t offset, std::string_view)>;

// What the chunk road asks of an origin. Called from the download threads at once.
class ChunkOrigin {
 public:
  virtual ~ChunkOrigin() = default;

  // The bytes of the origin's chunk index of `blob`, or nullopt when it keeps none.
  virtual hm_core::Result<std::optional<std::string>> index(const Digest& blob) const = 0;
  // Bytes [offset, offset + length) of `blob` through `write`, adding each write to
  // progress.bytes_done (a call that fails takes back what it added). An origin that answers with
  // the whole blob writes it from offset 0 and answers `whole`. Anything else fails.
  virtual hm_core::Result<RangeAnswered> range(const Blob& blob, std::uint64_t offset,
                                               std::uint64_t length, const PartWrite& write,
                                               Progress& progress) const = 0;
};

// The origin's indexes and ranges through the client: chunks/{digest} read as a document (a 404
// is no index), ranges through Reader::fetch_range. Holds the reader by reference.
class ReaderChunkOrigin final : public ChunkOrigin {
 public:
  explicit ReaderChunkOrigin(const Reader& reader) : reader_(reader) {}
  hm_core::Result<std::optional<std::string>> index(const Digest& blob) const override;
  hm_core::Result<RangeAnswered> range(const Blob& blob, std::uint64_t offset, std::uint64_t length,
                                       const PartWrite& write, Progress& progress) const override;

 private:
  const Reader& reader_;
};

// A stretch of a blob.
struct Stretch {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const Stretch&, const Stretch&) = default;
};

// Two stretches to fetch are fetched as one when no more than this lies between them: 64 KiB
// takes about a round trip of a 50 ms line to send at 10 Mbit/s, and less on any faster line,
// so a gap this small costs less than the request it saves.
inline constexpr std::uint64_t kMergeGap = 64 * 1024;
// A range is fetched in pieces of at most this, so that transfers with no blob of their own left
// share a large one: about 0.7 s of a 100 Mbit/s line, against a round trip of 50 ms per piece.
inline constexpr std::uint64_t kRangePiece = 8 * 1024 * 1024;

// The requests for `needed` (ascending, not overlapping): neighbours less than `gap` apart
// merged, then each cut in pieces of at most `piece` bytes (0: not cut).
std::vector<Stretch> ranges_to_fetch(std::span<const Stretch> needed, std::uint64_t gap,
                                     std::uint64_t piece);

// What the chunk road works with.
struct ChunkRoad {
  hm_wire::ChunkIndexes indexes;  // the manifest's key
  // The files chunks may be found in (those that are not regular files, or not there, are
  // passed over when scanned).
  std::vector<std::filesystem::path> seeds;
  // The blobs the road may take; the rest (the launcher's content: its old one is on no disk)
  // come whole.
  std::set<Digest> contents;
};

// The road of `plan` under `layout`: every file at a path of the plan's `fetch` and `remove`, as
// they stand before placing, as seeds, and the contents of the plan's `fetch`.
ChunkRoad chunk_road(const hm_wire::ChunkIndexes& indexes, const difference::Plan& plan,
                     const InstallLayout& layout);

// The chunk road for a release whose origin keeps chunk indexes, with `whole` for every blob the
// road does not take or gives up on. Holds `origin` and `whole` by reference: both must outlive
// it. prepare() is called once, from one thread, before any fetch; fetch() from the six download
// threads at once.
class ChunkSource final : public BlobSource {
 public:
  ChunkSource(const ChunkOrigin& origin, const BlobSource& whole, ChunkRoad road);
  ~ChunkSource() override;

  bool resumes(const Blob& blob) const override;
  std::uint64_t prepare(const std::vector<Blob>& missing, const std::filesystem::path& staging,
                        Progress& progress) const override;
  hm_core::Result<void> fetch(const Blob& blob, const std::filesystem::path& part,
                              Progress& progress) const override;
  void help(Progress& progress) const override;
  bool checks_whole() const override { return true; }
  void open_connections() const override { whole_.open_connections(); }

 private:
  struct State;

  const ChunkOrigin& origin_;
  const BlobSource& whole_;
  std::unique_ptr<State> state_;
};

// The source of a release's blobs at the origin `reader` reads: the chunk road when the release
// says its origin keeps chunk indexes, whole blobs otherwise (and then not one request more).
// Seeds are the plan's files under `layout`. Holds the reader by reference.
std::unique_ptr<BlobSource> origin_source(const Reader& reader, const Release& release,
                                          const difference::Plan& plan,
                                          const InstallLayout& layout);

}  // namespace hm_update::download
