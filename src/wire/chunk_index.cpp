/*
 * Builds, writes and reads the list of chunks a blob is cut into. index_file streams a file
 * through a hasher and a Chunking at once, and finish hands over the entries for the index. encode
 * lays the index out as a fixed header followed by equal-sized entries, and parse accepts such
 * bytes only if they agree with the digest, size and chunker parameters the caller expects.
 * Chunking holds back an undecided tail between updates, so the cuts do not depend on how the
 * input was split.
 */
#include "wire/chunk_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/files.hpp"

namespace hm_wire {
namespace {

using hm_core::fail;
using hm_core::Result;

constexpr std::string_view kMagic = "HMCHUNK1";
// Magic, blob size, blob digest, then four 4-byte numbers: min, average, max and the chunk count.
// encode and parse must both follow this order.
constexpr std::size_t kHeader = 8 + 8 + Digest::kSize + 4 * 4;
constexpr std::size_t kEntry = 4 + sizeof(ChunkHash);

// Writes the lowest byte first whatever the machine's byte order: 0x0102 in 4 bytes becomes 02 01
// 00 00.
void put(std::string& out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get(const char* in, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bits.
    value |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return value;
}

std::string describe(const ChunkerParameters& parameters) {
  return fmt::format("{}/{}/{}", parameters.min, parameters.average, parameters.max);
}

}  // namespace

std::uint64_t encoded_size(std::uint64_t count) { return kHeader + count * kEntry; }

std::string ChunkIndex::encode() const {
  std::string out;
  out.reserve(encoded_size(chunks.size()));
  out.append(kMagic);
  put(out, size, 8);
  out.append(reinterpret_cast<const char*>(blob.bytes().data()), Digest::kSize);
  put(out, chunker.min, 4);
  put(out, chunker.average, 4);
  put(out, chunker.max, 4);
  put(out, chunks.size(), 4);
  for (const auto& chunk : chunks) {
    put(out, chunk.length, 4);
    out.append(reinterpret_cast<const char*>(chunk.hash.data()), chunk.hash.size());
  }
  return out;
}

Result<ChunkIndex> ChunkIndex::parse(std::string_view bytes, const Digest& blob, std::uint64_t size,
                                     const ChunkerParameters& expected) {
  const auto wrong = [&](std::string_view what) {
    return fail(fmt::format("the chunk index of {} {}", blob.to_string(), what));
  };
  // The length test guarantees that every fixed-offset header read below stays inside the input.
  if (bytes.size() < kHeader || !bytes.starts_with(kMagic)) {
    return wrong("is not a chunk index");
  }
  const char* p = bytes.data() + kMagic.size();
  const std::uint64_t said_size = get(p, 8);
  Digest::Bytes said_blob{};
  std::memcpy(said_blob.data(), p + 8, Digest::kSize);
  p += 8 + Digest::kSize;
  const ChunkerParameters said{static_cast<std::uint32_t>(get(p, 4)),
                               static_cast<std::uint32_t>(get(p + 4, 4)),
                               static_cast<std::uint32_t>(get(p + 8, 4))};
  const std::uint64_t count = get(p + 12, 4);
  p += 16;
  if (Digest(said_blob) != blob) {
    return wrong(fmt::format("describes the blob {}", Digest(said_blob).to_string()));
  }
  if (said_size != size) {
    return wrong(fmt::format("gives it {} bytes, where it has {}", said_size, size));
  }
  // Past this point the stated parameters equal the expected ones, so the length limits below are
  // the release's own.
  if (said != expected) {
    return wrong(fmt::format("was cut with {} bytes, not the release's {}", describe(said),
                             describe(expected)));
  }
  // Checked before the resize, so a large count cannot reserve memory that the input does not back
  // with entries, and the loop cannot read past the end. Trailing bytes fail here too.
  if (bytes.size() != encoded_size(count)) {
    return wrong(fmt::format("is {} bytes long, where {} chunks take {}", bytes.size(), count,
                             encoded_size(count)));
  }
  ChunkIndex index{blob, size, said, {}};
  index.chunks.resize(count);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i, p += kEntry) {
    auto& chunk = index.chunks[i];
    chunk.length = static_cast<std::uint32_t>(get(p, 4));
    std::memcpy(chunk.hash.data(), p + 4, chunk.hash.size());
    if (chunk.length == 0 || chunk.length > said.max) {
      return wrong(fmt::format("gives chunk {} a length of {} bytes, outside 1 to {}", i,
                               chunk.length, said.max));
    }
    // The chunker cuts nothing shorter than min but the last chunk, so an index of many tiny
    // chunks is not one it wrote (and would cost the reader memory out of all proportion).
    if (i + 1 < count && chunk.length < said.min) {
      return wrong(
          fmt::format("gives chunk {} a length of {} bytes, below the {} of every chunk "
                      "but the last",
                      i, chunk.length, said.min));
    }
    total += chunk.length;  // at most 2^32 chunks of at most 16 MiB: no overflow
  }
  // An empty blob passes with no chunks, since both sums are 0.
  if (total != size) {
    return wrong(
        fmt::format("has chunks adding up to {} bytes, where the blob has {}", total, size));
  }
  return index;
}

Chunking::Chunking(const ChunkerParameters& parameters) : parameters_(parameters) {}

// Between calls pending_ holds fewer than max bytes. A cut is made only with at least max bytes in
// view, which is what makes it final before the end of the input is known.
void Chunking::update(std::span<const std::byte> bytes) {
  if (!pending_.empty()) {
    // Join the held tail to the next `max` bytes and cut there. What is left after is shorter
    // than `max`, so it lies inside the bytes just taken, and cutting goes on in place from it.
    const std::size_t take = std::min<std::size_t>(bytes.size(), parameters_.max);
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(take));
    cut_while(parameters_.max);
    // Fewer than max taken means all the input is already in pending_.
    if (take < parameters_.max) return;
    // Steps back to where the leftover begins in the caller's bytes. With max 100, 60 held and 500
    // arriving, 100 are taken; a cut of 80 leaves 80, so work resumes at offset 20.
    bytes = bytes.subspan(take - pending_.size());
    pending_.clear();
  }
  std::size_t done = 0;
  while (bytes.size() - done >= parameters_.max) {
    const auto chunk = bytes.subspan(done, cut(bytes.subspan(done), parameters_));
    chunks_.push_back({static_cast<std::uint32_t>(chunk.size()), chunk_hash(chunk)});
    done += chunk.size();
  }
  // The tail is copied, so the caller may reuse its buffer once the call returns.
  pending_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(done), bytes.end());
}

void Chunking::update(std::string_view bytes) {
  update(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

// Cuts chunks from the pending bytes while at least `keep` of them are left (a chunk cut with
// fewer than `max` bytes in view might end elsewhere once more arrive), then drops what was cut.
void Chunking::cut_while(std::size_t keep) {
  std::size_t done = 0;
  while (pending_.size() - done >= keep && pending_.size() > done) {
    const auto rest = std::span(pending_).subspan(done);
    const auto chunk = rest.first(cut(rest, parameters_));
    chunks_.push_back({static_cast<std::uint32_t>(chunk.size()), chunk_hash(chunk)});
    done += chunk.size();
  }
  // Erased once after the loop, so the remaining bytes are moved down one time rather than per
  // chunk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
}

std::vector<ChunkEntry> Chunking::finish() {
  // No more input can come, so cutting goes on to the last byte, and the final chunk may be
  // shorter than min.
  cut_while(1);
  pending_.clear();
  // The exchange leaves the list empty, so the object can take a new blob with the same
  // parameters.
  return std::exchange(chunks_, {});
}

Result<ChunkIndex> index_file(const std::filesystem::path& path,
                              const ChunkerParameters& parameters) {
  const auto failed = [&](hm_core::Error error) {
    return fail(std::move(error).context(fmt::format("indexing {}", path.string())));
  };
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::read);
  if (!file) return failed(std::move(file.error()));
  std::vector<char> buffer(std::size_t{1} << 20);
  Sha256 hasher;
  Chunking chunking(parameters);
  std::uint64_t size = 0;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return failed(std::move(got.error()));
    // A read of 0 bytes marks the end of the file.
    if (*got == 0) break;
    const std::string_view piece(buffer.data(), *got);
    // Hash, chunks and size all come from the same bytes of a single pass, so they describe the
    // same content.
    hasher.update(piece);
    chunking.update(piece);
    size += *got;
  }
  return ChunkIndex{hasher.finish(), size, parameters, chunking.finish()};
}

}  // namespace hm_wire
