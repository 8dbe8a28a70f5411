// Verifying an install: hash_every_file over a multi-GB install held in the page cache, beside
// coreutils' sha256sum over the same files and OpenSSL's own one-core speed
// (`openssl speed -evp sha256 -bytes 1048576`), all in one run. The goal is 85% of two cores'
// worth of OpenSSL's speed. Digest::of_file on one thread shows what one core of ours does.
//
// The install (HM_BENCH_VERIFY_GB gigabytes, 3 unless set; files of 1 to 16 MiB) is generated in
// a scratch folder under /tmp, which must have twice that free, and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "machine_load.hpp"
#include "update/difference.hpp"
#include "update/layout.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path scratch;
  hm_update::InstallLayout layout;
  std::vector<hm_update::difference::DiskFile> files;
  std::uint64_t bytes = 0;
  // Bytes per second of each contender, as measured by the benchmarks below.
  std::optional<double> ours, ours_one_core, sha256sum, openssl_one_core;
  // Bytes per second of CPU time (user and system, every thread): what each core achieves,
  // whatever else the machine is running. OpenSSL's own figure is of this kind too.
  std::optional<double> ours_per_cpu, ours_one_core_per_cpu;
};

Setup* setup = nullptr;

// Runs a command with its output in `out` (when given) and waits for it; false when it failed.
bool run(std::vector<std::string> arguments, std::string* out = nullptr) {
  const fs::path capture = setup->scratch / "command-output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out ? capture.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return false;
  }
  if (out) {
    std::ifstream in(capture);
    out->assign(std::istreambuf_iterator<char>(in), {});
  }
  return true;
}

double cpu_seconds(int who) {
  struct rusage usage {};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

void BM_HashEveryFile(benchmark::State& state) {
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto hashed = hm_update::difference::hash_every_file(setup->files);
    cpu += cpu_seconds(RUSAGE_SELF) - cpu_start;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!hashed) state.SkipWithError(hashed.error().to_string().c_str());
    benchmark::DoNotOptimize(hashed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->bytes));
  setup->ours = static_cast<double>(setup->bytes) * state.iterations() / seconds;
  setup->ours_per_cpu = static_cast<double>(setup->bytes) * state.iterations() / cpu;
}

void BM_OfFileOneThread(benchmark::State& state) {
  double seconds = 0;
  double cpu = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds(RUSAGE_THREAD);
    for (const auto& file : setup->files) {
      auto digest = hm_wire::Digest::of_file(file.native);
      if (!digest) state.SkipWithError(digest.error().to_string().c_str());
      benchmark::DoNotOptimize(digest);
    }
    cpu += cpu_seconds(RUSAGE_THREAD) - cpu_start;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->bytes));
  setup->ours_one_core = static_cast<double>(setup->bytes) * state.iterations() / seconds;
  setup->ours_one_core_per_cpu = static_cast<double>(setup->bytes) * state.iterations() / cpu;
}

void BM_Sha256sum(benchmark::State& state) {
  std::vector<std::string> command{"sha256sum"};
  for (const auto& file : setup->files) command.push_back(file.native.string());
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!run(command)) state.SkipWithError("sha256sum failed");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->bytes));
  setup->sha256sum = static_cast<double>(setup->bytes) * state.iterations() / seconds;
}

// OpenSSL's own figure for one core on 1 MiB blocks, read from its table ("in 1000s of bytes
// per second"); the time shown is that of the command.
void BM_OpensslSpeedOneCore(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    if (!run({"openssl", "speed", "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"}, &out)) {
      state.SkipWithError("openssl speed failed");
      continue;
    }
    std::smatch match;
    if (!std::regex_search(out, match, std::regex(R"(sha256\s+([0-9.]+)k)"))) {
      state.SkipWithError("openssl speed printed no sha256 figure");
      continue;
    }
    setup->openssl_one_core = std::stod(match[1]) * 1000;
  }
  if (setup->openssl_one_core) state.counters["bytes_per_second"] = *setup->openssl_one_core;
}

BENCHMARK(BM_HashEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OfFileOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OpensslSpeedOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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

  const char* wanted = std::getenv("HM_BENCH_VERIFY_GB");
  const std::uint64_t target = static_cast<std::uint64_t>((wanted ? std::atof(wanted) : 3.0) * 1e9);
  struct statvfs room {};
  if (::statvfs("/tmp", &room) != 0 || room.f_bavail * room.f_frsize < 2 * target) {
    fmt::print(stderr, "/tmp needs {} bytes free for a {}-byte install\n", 2 * target, target);
    return 1;
  }

  std::string pattern = "/tmp/hm-verify-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  Setup s{.scratch = pattern, .layout = hm_update::InstallLayout::bundled(pattern, pattern)};
  setup = &s;

  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t sizes[] = {1, 2, 3, 4, 6, 8, 12, 16};
  std::vector<char> buffer;
  for (std::uint64_t i = 0; s.bytes < target; ++i) {
    const fs::path file = s.layout.root / fmt::format("Game/Data/{:02}/pack-{:04}.pak", i % 20, i);
    fs::create_directories(file.parent_path());
    buffer.resize(sizes[i % std::size(sizes)] * kMiB);
    fill(buffer, i);
    std::ofstream(file, std::ios::binary).write(buffer.data(), buffer.size());
    s.bytes += buffer.size();
  }
  auto walked = hm_update::difference::walk(s.layout);
  if (!walked) {
    fmt::print(stderr, "{}\n", walked.error().to_string());
    return 1;
  }
  s.files = std::move(*walked);
  // One pass to have every file in the page cache before anything is timed.
  if (!hm_update::difference::hash_every_file(s.files)) return 1;
  fmt::print("install: {} files, {:.2f} GB in the page cache; load before: {}\n", s.files.size(),
             s.bytes / 1e9, hm_bench::load_average());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("load after: {}\n", hm_bench::load_average());

  const auto gbs = [](std::optional<double> value) {
    return value ? fmt::format("{:.2f} GB/s", *value / 1e9) : std::string("not measured");
  };
  fmt::print(
      "hash_every_file: {}; Digest::of_file on one thread: {}; sha256sum: {}; "
      "openssl speed, one core: {}\n",
      gbs(s.ours), gbs(s.ours_one_core), gbs(s.sha256sum), gbs(s.openssl_one_core));
  fmt::print("per CPU-second: hash_every_file {}, Digest::of_file on one thread {}\n",
             gbs(s.ours_per_cpu), gbs(s.ours_one_core_per_cpu));
  if (s.ours && s.openssl_one_core) {
    const double share = *s.ours / (2 * *s.openssl_one_core);
    fmt::print("hash_every_file / two cores of openssl speed: {:.0f}% (goal at least 85%, {})\n",
               share * 100, share >= 0.85 ? "met" : "not met");
  }
  if (s.ours_per_cpu && s.openssl_one_core) {
    fmt::print("per core, CPU time: hash_every_file / openssl speed: {:.0f}%\n",
               *s.ours_per_cpu / *s.openssl_one_core * 100);
  }
  if (s.ours && s.sha256sum) {
    fmt::print("hash_every_file / sha256sum: {:.1f}x\n", *s.ours / *s.sha256sum);
  }
  fs::remove_all(s.scratch);
  return 0;
}
