// An origin in memory for the chunk road: blobs by digest, their chunk indexes, and the faults a
// real origin may show on the way (no index, other bytes for one, a range answered with the
// whole blob, with other bytes, or refused). Every request is recorded with the bytes it sent,
// so a test can say exactly what an update cost. Writes go through hm_platform::files(), so a
// test's file service sees them. Safe to use from the six download threads at once.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "update/chunk_source.hpp"
#include "update/download.hpp"
#include "wire/chunk_index.hpp"
#include "wire/chunker.hpp"
#include "wire/digest.hpp"

namespace hm_testing {

// Small chunks, so that a test's files of some KiB hold many.
inline constexpr hm_wire::ChunkerParameters kTestChunker{256, 1024, 4096};
inline constexpr hm_wire::ChunkIndexes kTestIndexes{.chunker = kTestChunker, .smallest = 8192};

// The index of `content` cut with `chunker`.
inline hm_wire::ChunkIndex index_of(std::string_view content,
                                    const hm_wire::ChunkerParameters& chunker = kTestChunker) {
  hm_wire::Chunking chunking(chunker);
  chunking.update(content);
  return hm_wire::ChunkIndex{.blob = hm_wire::Digest::of_bytes(content),
                             .size = content.size(),
                             .chunker = chunker,
                             .chunks = chunking.finish()};
}

class MemoryOrigin final : public hm_update::download::ChunkOrigin,
                           public hm_update::download::BlobSource {
 public:
  // How the origin answers a range of a blob.
  enum class Ranges {
    right,    // the bytes asked for
    whole,    // the whole blob, as a 200 answer
    other,    // other bytes of the right length (the whole check catches them)
    refused,  // a failure, as a 206 for other bytes or a short body is
  };

  struct Request {
    enum Kind { index, range, whole } kind;
    hm_wire::Digest digest;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // the bytes sent
    std::thread::id thread;
  };

  // Serves `content` under its digest, with its index unless `with_index` is false.
  void put(std::string_view content, bool with_index = true) {
    const auto digest = hm_wire::Digest::of_bytes(content);
    std::lock_guard lock(mutex_);
    blobs_.insert_or_assign(digest, std::string(content));
    if (with_index) {
      indexes_.insert_or_assign(digest, index_of(content).encode());
    } else {
      indexes_.erase(digest);
    }
  }
  // Serves `bytes` as the index of `digest`, whatever they are.
  void serve_index(const hm_wire::Digest& digest, std::string bytes) {
    std::lock_guard lock(mutex_);
    indexes_.insert_or_assign(digest, std::move(bytes));
  }
  void answer_ranges(const hm_wire::Digest& digest, Ranges ranges) {
    std::lock_guard lock(mutex_);
    ranges_.insert_or_assign(digest, ranges);
  }

  hm_core::Result<std::optional<std::string>> index(const hm_wire::Digest& blob) const override {
    std::lock_guard lock(mutex_);
    const auto found = indexes_.find(blob);
    requests_.push_back(Request{Request::index, blob, 0,
                                found == indexes_.end() ? 0 : found->second.size(),
                                std::this_thread::get_id()});
    if (found == indexes_.end()) return std::optional<std::string>();
    return std::optional(found->second);
  }

  hm_core::Result<hm_update::download::RangeAnswered> range(
      const hm_update::download::Blob& blob, std::uint64_t offset, std::uint64_t length,
      const hm_update::download::PartWrite& write, hm_update::Progress& progress) const override {
    std::string body;
    Ranges ranges = Ranges::right;
    {
      std::lock_guard lock(mutex_);
      const auto found = blobs_.find(blob.digest);
      if (found == blobs_.end()) return hm_core::fail(fmt::format("{} is not here", blob.digest));
      if (const auto how = ranges_.find(blob.digest); how != ranges_.end()) ranges = how->second;
      if (ranges == Ranges::whole) {
        body = found->second;
      } else if (ranges != Ranges::refused) {
        body = found->second.substr(offset, length);
        if (ranges == Ranges::other) {
          for (char& byte : body) byte = static_cast<char>(byte ^ 0x5a);
        }
      }
      requests_.push_back(
          Request{Request::range, blob.digest, offset, body.size(), std::this_thread::get_id()});
    }
    if (ranges == Ranges::refused) {
      return hm_core::fail(fmt::format("GET /blob/{}: bytes {}-{} were not sent", blob.digest,
                                       offset, offset + length - 1));
    }
    const std::uint64_t at = ranges == Ranges::whole ? 0 : offset;
    if (auto written = write(at, body); !written) return hm_core::fail(std::move(written.error()));
    progress.bytes_done.fetch_add(body.size(), std::memory_order_relaxed);
    return ranges == Ranges::whole ? hm_update::download::RangeAnswered::whole
                                   : hm_update::download::RangeAnswered::range;
  }

  // The whole blob, as the client fetches it: the part truncated and written, then checked.
  hm_core::Result<void> fetch(const hm_update::download::Blob& blob,
                              const std::filesystem::path& part,
                              hm_update::Progress& progress) const override {
    std::string body;
    {
      std::lock_guard lock(mutex_);
      const auto found = blobs_.find(blob.digest);
      if (found == blobs_.end()) return hm_core::fail(fmt::format("{} is not here", blob.digest));
      body = found->second;
      requests_.push_back(
          Request{Request::whole, blob.digest, 0, body.size(), std::this_thread::get_id()});
    }
    if (auto written = hm_platform::files().write_file(part, body); !written) {
      return hm_core::fail(std::move(written.error()).context("writing " + part.native()));
    }
    progress.bytes_done.fetch_add(body.size(), std::memory_order_relaxed);
    return {};
  }
  bool checks_whole() const override { return true; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The bytes of every blob request (ranges and whole), indexes not counted.
  std::uint64_t blob_bytes() const {
    std::uint64_t bytes = 0;
    for (const auto& request : requests()) {
      if (request.kind != Request::index) bytes += request.length;
    }
    return bytes;
  }
  std::size_t count(Request::Kind kind) const {
    std::size_t n = 0;
    for (const auto& request : requests()) n += request.kind == kind;
    return n;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<hm_wire::Digest, std::string> blobs_;
  std::map<hm_wire::Digest, std::string> indexes_;
  std::map<hm_wire::Digest, Ranges> ranges_;
  mutable std::vector<Request> requests_;
};

}  // namespace hm_testing
