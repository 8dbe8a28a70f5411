// Blobs served from memory to the download stage, by digest, with the faults a source may show:
// a body that is short or is other bytes (both "succeed"), and a failure after some bytes. Every
// fetch is counted. Safe to use from the six download threads at once.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/download.hpp"
#include "wire/digest.hpp"

namespace hm_testing {

class MemorySource final : public hm_update::download::BlobSource {
 public:
  // Serves `content` whole under its own digest.
  void put(std::string_view content) {
    std::lock_guard lock(mutex_);
    bodies_.insert_or_assign(hm_wire::Digest::of_bytes(content), std::string(content));
  }
  // Serves `body` for `digest`, whatever its bytes: a short body, or other bytes.
  void serve(const hm_wire::Digest& digest, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_.insert_or_assign(digest, std::move(body));
  }
  // Writes the first `bytes` of what `digest` serves, then fails with `error`.
  void fail_after(const hm_wire::Digest& digest, std::size_t bytes, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(digest, Failure{bytes, std::move(error)});
  }

  hm_core::Result<void> fetch(const hm_update::download::Blob& blob,
                              const std::filesystem::path& part,
                              hm_update::Progress& progress) const override {
    std::string body;
    std::optional<Failure> failure;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(blob.digest);
      const auto found = bodies_.find(blob.digest);
      if (found == bodies_.end()) {
        return hm_core::fail(fmt::format("{} is not in this source", blob.digest));
      }
      body = found->second;
      if (const auto fails = failures_.find(blob.digest); fails != failures_.end()) {
        failure = fails->second;
      }
    }
    const std::size_t written = failure ? std::min(failure->bytes, body.size()) : body.size();
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(body.data(), static_cast<std::streamsize>(written));
      if (!out) return hm_core::fail(fmt::format("writing {}", part.native()));
    }
    progress.bytes_done.fetch_add(written, std::memory_order_relaxed);
    if (failure) {
      progress.take_back_bytes(written);
      return hm_core::fail(failure->error);
    }
    return {};
  }

  // How often `digest` was asked for.
  std::size_t requests(const hm_wire::Digest& digest) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), digest));
  }
  // Every digest asked for, in the order asked.
  std::vector<hm_wire::Digest> all_requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Failure {
    std::size_t bytes;
    std::string error;
  };

  mutable std::mutex mutex_;
  std::map<hm_wire::Digest, std::string> bodies_;
  std::map<hm_wire::Digest, Failure> failures_;
  mutable std::vector<hm_wire::Digest> requests_;
};

}  // namespace hm_testing
