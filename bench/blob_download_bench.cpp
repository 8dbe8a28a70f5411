// Downloading a release's blobs from a real HTTPS origin on six threads: the release client
// (hashing every piece as it writes it), and the download stage over it (its own six threads,
// part files renamed into place), side by side with curl --parallel --parallel-max 6, which only
// writes. Run through bench/blob-download, which starts the sample origin and sets
// HM_ORIGIN and SSL_CERT_FILE; HM_BENCH_DIR is where the files go (default /tmp).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "update/client.hpp"
#include "update/download.hpp"

// The program asks the origin for the stable channel's macOS arm64 release and reduces its files
// to a list of distinct blobs. Three benchmarks then fetch that same list, each into its own
// subfolder of the working folder, which is emptied with the timer paused. They share the globals
// below, which main fills before any benchmark runs and which nothing changes afterwards.
// Throughput is worked out from the sizes the release states, so a run with a failed download is
// marked as an error instead of counting.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Blob {
  hm_wire::Digest digest;
  std::uint64_t size;
};

std::string g_origin;
std::vector<Blob> g_blobs;
// Sum of the sizes in g_blobs: the bytes one iteration must fetch, used for the rates and to check
// the reader's progress.
std::uint64_t g_bytes = 0;
fs::path g_dir;

void fresh_folder(const fs::path& folder) {
  fs::remove_all(folder);
  fs::create_directories(folder);
}

void BM_ReaderSixThreads(benchmark::State& state) {
  const auto reader = std::make_shared<hm_update::Reader>(g_origin);
  const fs::path folder = g_dir / "reader";
  for (auto _ : state) {
    state.PauseTiming();
    fresh_folder(folder);
    state.ResumeTiming();
    // Made anew for each iteration, so that bytes_done can be compared with the total of a single
    // pass.
    hm_update::Progress progress;
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    {
      // The jthreads join at the end of this block, so failures and progress are read below only
      // once all the downloads have ended.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
          // The atomic increment gives each index to one thread. With 8 blobs, indexes 0 to 7 are
          // handed out, then the six threads draw 8 to 13 and stop.
          for (std::size_t i; (i = next++) < g_blobs.size();) {
            const Blob& blob = g_blobs[i];
            auto fetched = reader->fetch_blob_reporting(
                blob.digest, folder / (blob.digest.to_string() + ".part"), blob.size, progress);
            if (!fetched) {
              std::fprintf(stderr, "%s\n", fetched.error().to_string().c_str());
              ++failures;
            }
          }
        });
      }
    }
    if (failures > 0 || progress.bytes_done != g_bytes) state.SkipWithError("a download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_StageSixThreads(benchmark::State& state) {
  const hm_update::Reader reader(g_origin);
  const hm_update::download::ReaderSource source(reader);
  std::vector<hm_update::download::Blob> missing;
  for (const Blob& blob : g_blobs) missing.push_back({blob.digest, blob.size});
  const fs::path folder = g_dir / "stage";
  for (auto _ : state) {
    state.PauseTiming();
    fresh_folder(folder);
    state.ResumeTiming();
    hm_update::Progress progress;
    if (auto done = hm_update::download::download(source, missing, folder, progress); !done) {
      std::fprintf(stderr, "%s\n", done.error().to_string().c_str());
      state.SkipWithError("a download failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

void BM_CurlParallelSix(benchmark::State& state) {
  const fs::path folder = g_dir / "curl";
  const fs::path config = g_dir / "curl.config";
  {
    // The inner scope closes the stream, so the whole config is on disk before curl reads it. It
    // lies beside the output folder, not in it, and so survives the emptying before each run.
    std::ofstream out(config);
    for (const Blob& blob : g_blobs) {
      out << "url = \"" << g_origin << "/blob/" << blob.digest.to_string() << "\"\n"
          << "output = \"" << (folder / blob.digest.to_string()).native() << "\"\n";
    }
  }
  std::vector<std::string> arguments = {
      "curl",           "--silent", "--show-error", "--no-progress-meter", "--fail", "--parallel",
      "--parallel-max", "6",        "--config",     config.native()};
  if (const char* authority = std::getenv("SSL_CERT_FILE")) {
    arguments.insert(arguments.end(), {"--cacert", authority});
  }
  std::vector<char*> argv;
  // These pointers refer to the strings inside arguments, so they are taken after the last insert,
  // which could move them.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    fresh_folder(folder);
    state.ResumeTiming();
    pid_t pid = 0;
    int status = 0;
    // The timed span includes starting curl and waiting for its exit. A failed spawn skips the
    // wait, and death by a signal counts as failure.
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* origin = std::getenv("HM_ORIGIN");
  if (origin == nullptr) {
    std::fprintf(stderr, "HM_ORIGIN names no origin: run bench/blob-download\n");
    return 1;
  }
  g_origin = origin;
  // The added subfolder keeps the final remove_all away from anything else in HM_BENCH_DIR.
  g_dir = fs::path(std::getenv("HM_BENCH_DIR") ? std::getenv("HM_BENCH_DIR") : "/tmp") /
          "hollowmere-blob-bench";
  fs::create_directories(g_dir);

  hm_update::Reader reader(g_origin);
  auto pointer = reader.channel_pointer(hm_wire::Channel::Stable, hm_core::Platform::MacosArm64);
  // Two cases end here: the request failed, or it succeeded and the channel holds no pointer.
  if (!pointer || !*pointer) {
    std::fprintf(stderr, "no pointer: %s\n",
                 pointer ? "the channel points nowhere" : pointer.error().to_string().c_str());
    return 1;
  }
  auto release = reader.release(hm_core::Platform::MacosArm64, (*pointer)->version);
  if (!release) {
    std::fprintf(stderr, "%s\n", release.error().to_string().c_str());
    return 1;
  }
  // Files with equal contents share a digest and are fetched once: sizes 10, 10 and 5, the first
  // two identical, give 2 blobs and 15 bytes.
  std::map<hm_wire::Digest, std::uint64_t> distinct;
  for (const auto& file : release->files) distinct.emplace(file.sha256, file.size);
  for (const auto& [digest, size] : distinct) {
    g_blobs.push_back({digest, size});
    g_bytes += size;
  }
  std::fprintf(stderr, "%zu blobs, %llu bytes\n", g_blobs.size(),
               static_cast<unsigned long long>(g_bytes));

  // Wall time is used because the downloading happens on other threads or in another process,
  // which the main thread's CPU time would miss.
  benchmark::RegisterBenchmark("reader_six_threads", BM_ReaderSixThreads)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(6);
  benchmark::RegisterBenchmark("stage_six_threads", BM_StageSixThreads)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(6);
  benchmark::RegisterBenchmark("curl_parallel_six", BM_CurlParallelSix)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(6);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
