// What the chunk road fetches for a patch, for a few chunker parameters and index thresholds:
// the figures the publishing tool's defaults (hollowmere-publish's kIndexing) were chosen by.
// Over two builds that bench/patch_game.py makes (`make` V1, then `patch` V1 V2): every file of
// V2 that is not V1's at its path costs, when it is at least `smallest` bytes, its index and the
// chunks none of V1's files holds (a launcher cuts every installed file; neighbouring missing
// chunks make one range), and otherwise its whole size. rsync's figure for the same pair is the
// peer (bench/patch-vs-rsync).
//
//   HM_CHUNK_V1=DIR HM_CHUNK_V2=DIR build/release/bench/chunk_road_bench
//
// Counters: fetched (MB, indexes included), ranges (requests for chunks), index (KB of indexes
// fetched), stored (KB of every index V2's blobs get), whole (MB of files fetched whole), and
// same_path (MB fetched when the old file at the same path is a file's only seed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <execution>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "wire/chunk_index.hpp"

namespace {

namespace fs = std::filesystem;

struct File {
  fs::path relative;
  fs::path path;
  std::uint64_t size = 0;
};

std::vector<File> files_of(const fs::path& root) {
  std::vector<File> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out.push_back({entry.path().lexically_relative(root), entry.path(), entry.file_size()});
  }
  return out;
}

void ChunkRoad(benchmark::State& state) {
  const char* v1_root = std::getenv("HM_CHUNK_V1");
  const char* v2_root = std::getenv("HM_CHUNK_V2");
  if (v1_root == nullptr || v2_root == nullptr) {
    state.SkipWithError("HM_CHUNK_V1 and HM_CHUNK_V2 name the two builds");
    return;
  }
  const hm_wire::ChunkerParameters parameters{static_cast<std::uint32_t>(state.range(0)) << 10,
                                              static_cast<std::uint32_t>(state.range(1)) << 10,
                                              static_cast<std::uint32_t>(state.range(2)) << 10};
  const std::uint64_t smallest = static_cast<std::uint64_t>(state.range(3)) << 10;
  const auto v1 = files_of(v1_root);
  const auto v2 = files_of(v2_root);
  std::map<fs::path, const File*> old;
  for (const auto& file : v1) old.emplace(file.relative, &file);
  // Changed: not the same file (the patch hard-links what it leaves alone) or of another size.
  std::vector<const File*> changed;
  for (const auto& file : v2) {
    const auto it = old.find(file.relative);
    if (it == old.end() || it->second->size != file.size ||
        !fs::equivalent(it->second->path, file.path)) {
      changed.push_back(&file);
    }
  }
  for (auto _ : state) {
    std::set<hm_wire::ChunkHash> have;
    std::mutex lock;
    std::for_each(std::execution::par, v1.begin(), v1.end(), [&](const File& file) {
      auto index = hm_wire::index_file(file.path, parameters);
      if (!index) return;
      const std::scoped_lock held(lock);
      for (const auto& chunk : index->chunks) have.insert(chunk.hash);
    });
    std::vector<std::optional<hm_wire::ChunkIndex>> indexes(v2.size());
    std::vector<std::size_t> all(v2.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::uint64_t stored = 0;
    std::for_each(std::execution::par, all.begin(), all.end(), [&](std::size_t i) {
      if (v2[i].size < smallest) return;
      auto index = hm_wire::index_file(v2[i].path, parameters);
      if (index) indexes[i] = std::move(*index);
    });
    for (const auto& index : indexes) {
      if (index) stored += hm_wire::encoded_size(index->chunks.size());
    }
    std::uint64_t fetched = 0, ranges = 0, index_bytes = 0, whole = 0, same_path = 0;
    for (const File* file : changed) {
      const auto& index = indexes[static_cast<std::size_t>(file - v2.data())];
      if (!index) {
        whole += file->size;
        continue;
      }
      index_bytes += hm_wire::encoded_size(index->chunks.size());
      // With the old file at the same path as the only seed.
      std::set<hm_wire::ChunkHash> own;
      if (const auto it = old.find(file->relative); it != old.end()) {
        if (auto old_index = hm_wire::index_file(it->second->path, parameters)) {
          for (const auto& chunk : old_index->chunks) own.insert(chunk.hash);
        }
      }
      for (const auto& chunk : index->chunks) {
        if (!own.contains(chunk.hash)) same_path += chunk.length;
      }
      bool in_range = false;
      for (const auto& chunk : index->chunks) {
        const bool missing = !have.contains(chunk.hash);
        if (missing) fetched += chunk.length;
        if (missing && !in_range) ++ranges;
        in_range = missing;
      }
    }
    state.counters["fetched"] = static_cast<double>(fetched + index_bytes + whole) / 1e6;
    state.counters["ranges"] = static_cast<double>(ranges);
    state.counters["index"] = static_cast<double>(index_bytes) / 1e3;
    state.counters["stored"] = static_cast<double>(stored) / 1e3;
    state.counters["whole"] = static_cast<double>(whole) / 1e6;
    state.counters["same_path"] = static_cast<double>(same_path + index_bytes + whole) / 1e6;
  }
}

// min, average, max (KiB), smallest (KiB).
BENCHMARK(ChunkRoad)
    ->ArgNames({"min", "avg", "max", "smallest"})
    ->Args({8, 16, 64, 256})
    ->Args({16, 32, 128, 64})
    ->Args({16, 32, 128, 256})
    ->Args({16, 32, 128, 1024})
    ->Args({32, 64, 256, 256})
    ->Args({64, 128, 512, 256})
    ->Args({256, 1024, 4096, 256})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
