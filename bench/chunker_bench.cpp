// The chunker's speed beside OpenSSL's SHA-256 over the same buffer, on one core: the launcher
// cuts installed files while it hashes them, so cutting must cost well under hashing. Four rows,
// each over the same 256 MiB of random bytes held in memory (no disk in the figures):
//   Sha256             OpenSSL's EVP SHA-256 (SHA-NI where the CPU has it), the peer;
//   Cut                the chunker alone: every cut point of the buffer;
//   CutAndHashChunks   cut points and each chunk's hash: what an index costs;
//   Chunking           the same through the streaming Chunking, fed 1 MiB at a time.
// Run: build/release/bench/chunker_bench (bytes_per_second is the figure to compare).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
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

BENCHMARK(Sha256)->Unit(benchmark::kMillisecond);
BENCHMARK(Cut)->Unit(benchmark::kMillisecond);
BENCHMARK(CutAndHashChunks)->Unit(benchmark::kMillisecond);
BENCHMARK(Chunking)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
