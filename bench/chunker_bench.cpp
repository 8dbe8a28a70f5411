// The chunker's speed beside OpenSSL's SHA-256 over the same buffer, on one core: the launcher
// cuts installed files while it hashes them, so cutting must cost well under hashing. Four rows,
// each over the same 256 MiB of random bytes held in memory (no disk in the figures):
//   Sha256             OpenSSL's EVP SHA-256 (SHA-NI where the CPU has it), the peer;
//   Cut                the chunker alone: every cut point of the buffer;
//   CutAndHashChunks   cut points and each chunk's hash: what an index costs;
//   Chunking           the same through the streaming Chunking, fed 1 MiB at a time;
//   SeedScan           cut points and chunk hashes the way the launcher scans a seed: each 1 MiB
//                      piece's chunks hashed while a thread beside cuts the next (real time;
//                      `cores` is the process's CPU time over the wall time, so bytes_per_second
//                      over `cores` is the figure per core used, to set beside Sha256's).
// Run: build/release/bench/chunker_bench (bytes_per_second is the figure to compare).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "wire/chunk_index.hpp"
#include "wire/chunker.hpp"
#include "wire/digest.hpp"

namespace {

const std::vector<std::byte>& buffer() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> out(std::size_t{256} << 20);
    std::mt19937_64 random(34);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(out.data() + i, &word, 8);
    }
    return out;
  }();
  return bytes;
}

void Sha256(benchmark::State& state) {
  const auto& bytes = buffer();
  for (auto _ : state) {
    hm_wire::Sha256 hasher;
    hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Cut(benchmark::State& state) {
  const auto& bytes = buffer();
  std::size_t chunks = 0;
  for (auto _ : state) {
    chunks = 0;
    for (std::span<const std::byte> rest(bytes); !rest.empty(); ++chunks) {
      rest = rest.subspan(hm_wire::cut(rest, hm_wire::kChunker));
    }
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["mean_chunk"] = static_cast<double>(bytes.size()) / static_cast<double>(chunks);
}

void CutAndHashChunks(benchmark::State& state) {
  const auto& bytes = buffer();
  for (auto _ : state) {
    for (std::span<const std::byte> rest(bytes); !rest.empty();) {
      const auto chunk = rest.first(hm_wire::cut(rest, hm_wire::kChunker));
      benchmark::DoNotOptimize(hm_wire::chunk_hash(chunk));
      rest = rest.subspan(chunk.size());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void Chunking(benchmark::State& state) {
  const auto& bytes = buffer();
  for (auto _ : state) {
    hm_wire::Chunking chunking(hm_wire::kChunker);
    for (std::size_t at = 0; at < bytes.size(); at += std::size_t{1} << 20) {
      chunking.update(std::span(bytes).subspan(at, std::size_t{1} << 20));
    }
    benchmark::DoNotOptimize(chunking.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void SeedScan(benchmark::State& state) {
  const auto& bytes = buffer();
  const auto& chunker = hm_wire::kChunker;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  using Cuts = std::vector<std::pair<std::size_t, std::size_t>>;
  // Cuts from `at` every chunk sure to end inside the piece read from there; gives the new `at`.
  const auto cut_piece = [&](std::size_t at, Cuts& cuts) {
    const std::size_t end = std::min(bytes.size(), at + kPiece + chunker.max);
    cuts.clear();
    while (at < end && (end - at >= chunker.max || end == bytes.size())) {
      const std::size_t length = hm_wire::cut(std::span(bytes).subspan(at, end - at), chunker);
      cuts.emplace_back(at, length);
      at += length;
    }
    return at;
  };
  // The thread beside: cuts the piece it is given, and says when it is done.
  std::mutex mutex;
  std::condition_variable changed;
  Cuts* asked = nullptr;
  std::size_t asked_at = 0;
  bool stop = false;
  std::thread beside([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stop || asked != nullptr; });
      if (asked == nullptr) return;
      lock.unlock();
      const std::size_t next = cut_piece(asked_at, *asked);
      lock.lock();
      asked_at = next;
      asked = nullptr;
      changed.notify_all();
    }
  });
  std::array<Cuts, 2> cuts;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::size_t at = cut_piece(0, cuts[0]);
    for (std::size_t current = 0; !cuts[current].empty(); current ^= 1) {
      {
        std::lock_guard lock(mutex);
        asked = &cuts[current ^ 1];
        asked_at = at;
      }
      changed.notify_all();
      for (const auto& [from, length] : cuts[current]) {
        benchmark::DoNotOptimize(hm_wire::chunk_hash(std::span(bytes).subspan(from, length)));
      }
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return asked == nullptr; });
      at = asked_at;
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu += cpu_seconds() - cpu_before;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  beside.join();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["cores"] = cpu / wall;
}

BENCHMARK(Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(Cut)->Unit(benchmark::kMillisecond);
BENCHMARK(CutAndHashChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(Chunking)->Unit(benchmark::kMillisecond);
BENCHMARK(SeedScan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
