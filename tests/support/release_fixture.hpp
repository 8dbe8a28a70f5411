// Releases made from file contents in a test, with their blobs published on a TestOrigin (or a
// MemorySource), and the means to compare an install with one. Header only: it is used by
// programs that link the update library, which the shared test support does not.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "support/memory_source.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "wire/chunk_index.hpp"
#include "wire/manifest.hpp"
#include "wire/origin_keys.hpp"

namespace hm_testing {

// The value of a result that must have succeeded; otherwise the test stops with its error.
template <class T>
T must(hm_core::Result<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().to_string();
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A release described by its files' contents.
struct ReleaseFiles {
  std::string version = "2026.09.18.1";
  std::map<std::string, std::string> files;  // path -> content
  std::string game;                          // one of `files`
  std::string launcher = "launcher executable 1";
  std::string bootstrap = "launcher bootstrap archive 1";
  hm_core::Platform platform = hm_core::Platform::MacosArm64;
  // When set, the origin keeps a chunk index of every file this big or bigger, and the manifest
  // says so.
  std::optional<hm_wire::ChunkIndexes> chunk_indexes;

  hm_wire::Release release() const {
    using namespace hm_wire;
    Release made{
        .schema = kSchema,
        .platform = platform,
        .version = must(hm_core::Version::parse(version)),
        .commit = "0123abc",
        .published = must(Timestamp::parse("2026-09-18T12:00:00Z")),
        .launcher = {Digest::of_bytes(launcher), launcher.size()},
        .bootstrap = {Digest::of_bytes(bootstrap), bootstrap.size(),
                      must(BootstrapName::parse("Hollowmere.zip"))},
        .game = must(RelativePath::parse(game)),
        .files = {},
        .chunk_indexes = chunk_indexes,
    };
    // std::map keeps the paths in byte order, which is the release's order.
    for (const auto& [path, content] : files) {
      made.files.push_back(
          FileEntry{must(RelativePath::parse(path)), Digest::of_bytes(content), content.size()});
    }
    return made;
  }

  // Serves every content of the release (files, launcher, bootstrap) as blobs on `origin`, and
  // the chunk indexes the release announces.
  void publish(TestOrigin& origin) const {
    for (const auto& [path, content] : files) {
      put_blob(origin, content);
      if (chunk_indexes && content.size() >= chunk_indexes->smallest) {
        origin.put(hm_wire::chunk_index_key(hm_wire::Digest::of_bytes(content)),
                   index_of(content, chunk_indexes->chunker));
      }
    }
    put_blob(origin, launcher);
    put_blob(origin, bootstrap);
  }

  // The chunk index of `content`, as the publishing tool writes it.
  static std::string index_of(std::string_view content, const hm_wire::ChunkerParameters& chunker) {
    hm_wire::Chunking chunking(chunker);
    chunking.update(content);
    return hm_wire::ChunkIndex{hm_wire::Digest::of_bytes(content), content.size(), chunker,
                               chunking.finish()}
        .encode();
  }

  // The same, in memory, for the download stage alone.
  void publish(MemorySource& source) const {
    for (const auto& [path, content] : files) source.put(content);
    source.put(launcher);
    source.put(bootstrap);
  }

  static void put_blob(TestOrigin& origin, const std::string& content) {
    origin.put("blob/" + hm_wire::Digest::of_bytes(content).to_string(), content);
  }
};

// Every regular file under `root`, by its "/" path, with its content; the launcher's own files
// (".staging", "install.json", "pending.json", "logs", "signatures.json") are left out.
inline std::map<std::string, std::string> game_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (it.depth() == 0 &&
        (relative == ".staging" || relative == "install.json" || relative == "pending.json" ||
         relative == "logs" || relative == "signatures.json")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    files.emplace(relative, read_file(it->path()));
  }
  return files;
}

// Every entry under `root` with its kind and, for files, content: a picture to compare before
// and after, to show that nothing there changed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      entries.emplace(relative, "link -> " + std::filesystem::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      entries.emplace(relative, "folder");
    } else {
      entries.emplace(relative, "file " + read_file(it->path()));
    }
  }
  return entries;
}

// `size` bytes that differ for every seed and look like no text, the same on every run.
inline std::string bytes_of(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned state = seed * 2654435761u + 7;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace hm_testing
