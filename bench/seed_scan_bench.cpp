// The seed scan: an update cuts the installed files it can reuse with the chunker and hashes
// every chunk as it reads it, so that a file the player has only costs the chunks that differ.
// That scan is bound by SHA-256; its figure is the share of the machine's SHA-256 limit it
// reaches on the same number of cores. Each on one and on two threads, over the same files held
// in the page cache:
//   seed_scan_*        read 1 MiB at a time, cut and hash each chunk in place, look it up: ours,
//                      as the update's scan of a seed does it;
//   seed_scan_chunking_*  the same through the streaming Chunking (it copies what is not cut yet);
//   sha256_limit_*     SHA-256 over a buffer in memory, no reading at all: the limit;
//   sha256_files_*     read 1 MiB at a time and SHA-256 each file whole: what verifying costs;
//   index_file_*       hm_wire::index_file (chunks and the whole file's digest): what the
//                      publishing tool pays for an index, for comparison.
// Threads take whole files from a shared list, largest first, as a scan of a player's install
// would. The files (HM_BENCH_SEED_GB gigabytes, 2 unless set; 1 to 200 MiB each, the mix of a
// game's textures and paks) are made in a scratch folder under /tmp and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "machine_load.hpp"
#include "wire/chunk_index.hpp"
#include "wire/chunker.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Setup {
  fs::path scratch;
  std::vector<fs::path> files;  // largest first
  std::uint64_t bytes = 0;
  std::vector<std::byte> memory;  // for the limit: 64 MiB hashed over and over
};

Setup* setup = nullptr;

// Every file read 1 MiB at a time, `each` given the bytes read, `done` once a file ends; the
// files spread over `threads` threads. False when a file could not be read.
bool read_files(int threads, const std::function<void(std::span<const std::byte>)>& each,
                const std::function<void()>& done) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<std::byte> buffer(kMiB);
      for (std::size_t i = next++; i < setup->files.size(); i = next++) {
        const int fd = ::open(setup->files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          failed = true;
          return;
        }
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (;;) {
          const ssize_t got = ::read(fd, buffer.data(), buffer.size());
          if (got < 0) failed = true;
          if (got <= 0) break;
          each(std::span(buffer).first(static_cast<std::size_t>(got)));
        }
        ::close(fd);
        done();
      }
    });
  }
  for (auto& thread : pool) thread.join();
  return !failed;
}

// Times `pass` (over every byte once) for each iteration: bytes_per_second is the figure.
void timed(benchmark::State& state, std::uint64_t bytes, const std::function<bool()>& pass) {
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!pass()) state.SkipWithError("a file could not be read");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// Each thread's own chunker and hasher, started over at each file's end by finish().
hm_wire::Chunking& chunking() {
  thread_local hm_wire::Chunking chunking(hm_wire::kChunker);
  return chunking;
}
hm_wire::Sha256& hasher() {
  thread_local hm_wire::Sha256 sha;
  return sha;
}

// A seed file cut as the update's scan cuts it: 1 MiB read at a time into a buffer that keeps the
// bytes not yet cut, every chunk cut and hashed in place (no copy), each hash looked up in a set.
bool scan_file(const fs::path& path, std::vector<std::byte>& buffer,
               std::unordered_set<std::uint64_t>& wanted) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t begin = 0, end = 0;
  bool at_end = false;
  for (;;) {
    if (!at_end && end - begin < hm_wire::kChunker.max) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      while (!at_end && end < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (got < 0) {
          ::close(fd);
          return false;
        }
        at_end = got == 0;
        end += static_cast<std::size_t>(got);
      }
    }
    if (begin == end) break;
    const auto rest = std::span(buffer).subspan(begin, end - begin);
    const std::size_t length = hm_wire::cut(rest, hm_wire::kChunker);
    const auto hash = hm_wire::chunk_hash(rest.first(length));
    std::uint64_t key = 0;
    std::memcpy(&key, hash.data(), sizeof key);
    benchmark::DoNotOptimize(wanted.count(key));
    begin += length;
  }
  ::close(fd);
  return true;
}

void seed_scan(benchmark::State& state, int threads) {
  timed(state, setup->bytes, [&] {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::vector<std::byte> buffer(kMiB + hm_wire::kChunker.max);
        std::unordered_set<std::uint64_t> wanted{1, 2, 3};
        for (std::size_t i = next++; i < setup->files.size(); i = next++) {
          if (!scan_file(setup->files[i], buffer, wanted)) failed = true;
        }
      });
    }
    for (auto& thread : pool) thread.join();
    return !failed.load();
  });
}

// The same through the streaming Chunking, which copies what it has not cut yet.
void seed_scan_chunking(benchmark::State& state, int threads) {
  timed(state, setup->bytes, [&] {
    return read_files(
        threads, [](std::span<const std::byte> bytes) { chunking().update(bytes); },
        [] { benchmark::DoNotOptimize(chunking().finish()); });
  });
}

void sha256_files(benchmark::State& state, int threads) {
  timed(state, setup->bytes, [&] {
    return read_files(
        threads,
        [](std::span<const std::byte> bytes) {
          hasher().update(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        },
        [] { benchmark::DoNotOptimize(hasher().finish()); });
  });
}

void sha256_limit(benchmark::State& state, int threads) {
  // As many bytes as the files, a thread's share each, 1 MiB an update as the others.
  timed(state, setup->bytes, [&] {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([threads] {
        hm_wire::Sha256 sha;
        const auto* memory = reinterpret_cast<const std::uint8_t*>(setup->memory.data());
        std::size_t at = 0;
        for (std::uint64_t left = setup->bytes / threads; left > 0;) {
          const std::size_t step = std::min<std::uint64_t>(left, kMiB);
          sha.update(std::span(memory + at, step));
          at = (at + kMiB) % setup->memory.size();
          left -= step;
        }
        benchmark::DoNotOptimize(sha.finish());
      });
    }
    for (auto& thread : pool) thread.join();
    return true;
  });
}

void index_files(benchmark::State& state, int threads) {
  timed(state, setup->bytes, [&] {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (std::size_t i = next++; i < setup->files.size(); i = next++) {
          auto index = hm_wire::index_file(setup->files[i], hm_wire::kChunker);
          if (!index) failed = true;
          benchmark::DoNotOptimize(index);
        }
      });
    }
    for (auto& thread : pool) thread.join();
    return !failed.load();
  });
}

// Deterministic bytes that no compressor or deduplication could shortcut.
void fill(std::vector<char>& buffer, std::uint64_t seed) {
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
  for (std::size_t i = 0; i < buffer.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    words[i] = state;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const char* wanted = std::getenv("HM_BENCH_SEED_GB");
  const std::uint64_t target = static_cast<std::uint64_t>((wanted ? std::atof(wanted) : 2.0) * 1e9);
  struct statvfs room {};
  if (::statvfs("/tmp", &room) != 0 || room.f_bavail * room.f_frsize < 2 * target) {
    fmt::print(stderr, "/tmp needs {} bytes free for {} bytes of files\n", 2 * target, target);
    return 1;
  }
  std::string pattern = "/tmp/hm-seed-scan-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  Setup s{.scratch = pattern};
  setup = &s;

  // Textures and sounds of 1 to 8 MiB, and now and then a pak of 100 or 200 MiB.
  const std::uint64_t sizes[] = {1, 2, 4, 8, 3, 6, 100, 1, 2, 5, 7, 200};
  std::vector<char> buffer;
  for (std::uint64_t i = 0; s.bytes < target; ++i) {
    const fs::path file = s.scratch / fmt::format("Game/Content/{:02}/asset-{:04}.bin", i % 16, i);
    fs::create_directories(file.parent_path());
    buffer.resize(sizes[i % std::size(sizes)] * kMiB);
    fill(buffer, i);
    std::ofstream(file, std::ios::binary).write(buffer.data(), buffer.size());
    s.bytes += buffer.size();
    s.files.push_back(file);
  }
  std::ranges::sort(s.files, std::greater<>{}, [](const fs::path& f) { return fs::file_size(f); });
  s.memory.resize(64 * kMiB);
  {
    std::vector<char> bytes(s.memory.size());
    fill(bytes, 34);
    std::memcpy(s.memory.data(), bytes.data(), bytes.size());
  }
  // One pass to have every file in the page cache before anything is timed.
  read_files(
      2, [](std::span<const std::byte>) {}, [] {});
  fmt::print("seeds: {} files, {:.2f} GB in the page cache; load before: {}\n", s.files.size(),
             s.bytes / 1e9, hm_bench::load_average());

  for (const auto& [threads, suffix] : {std::pair{1, "one_thread"}, std::pair{2, "two_threads"}}) {
    const auto add = [&](std::string name, void (*fn)(benchmark::State&, int)) {
      benchmark::RegisterBenchmark((name + "_" + suffix).c_str(), fn, threads)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->Iterations(3);
    };
    add("seed_scan", seed_scan);
    add("seed_scan_chunking", seed_scan_chunking);
    add("sha256_limit", sha256_limit);
    add("sha256_files", sha256_files);
    add("index_file", index_files);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("load after: {}\n", hm_bench::load_average());
  fs::remove_all(s.scratch);
  return 0;
}
