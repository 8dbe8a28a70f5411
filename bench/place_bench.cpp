// Applying a release of 100,000 small files whose blobs are already staged (so no network):
// apply::install whole (the checks before placing, re-checking the staged blobs, the pending
// record, placing, the install record, clearing staging), its placing phase alone, and the checks
// before placing over an install that already has every file, beside a bare rename loop over the
// same files into folders made beforehand, and one that makes each file's folder as it goes. Files
// per second for each, and the ratios, are printed after the table. Each contender starts from a
// file system with nothing left to write back. The install lives in a
// scratch folder under /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "machine_load.hpp"
#include "update/apply.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/layout.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 100,000 unless HM_BENCH_PLACE_FILES names another count (bench/all --quick takes fewer).
const std::size_t kFiles = [] {
  const char* given = std::getenv("HM_BENCH_PLACE_FILES");
  const long long count = given ? std::atoll(given) : 0;
  return count > 0 ? static_cast<std::size_t>(count) : std::size_t{100'000};
}();

struct Setup {
  fs::path scratch;
  hm_update::InstallLayout layout;
  fs::path staging;
  hm_wire::Release release;
  hm_update::difference::Plan plan;
  std::vector<fs::path> blobs;         // each file's blob in staging
  std::vector<fs::path> destinations;  // each file's place in the install
  std::map<std::string, double> files_per_second;
};

Setup* setup = nullptr;

// Back to the state before an apply: every blob in staging, no game folder, no records.
void unplace() {
  fs::create_directories(setup->staging);
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::error_code ignored;
    fs::rename(setup->destinations[i], setup->blobs[i], ignored);
  }
  fs::remove_all(setup->layout.root / "Game");
  fs::remove(setup->layout.root / "install.json");
  // Every contender starts with nothing left to write back: otherwise the first one measured
  // pays for the set-up's 100,000 new files, and each one for the moves of the one before.
  ::sync();
}

void make_folders() {
  for (std::size_t i = 0; i < kFiles; i += 100) {
    fs::create_directories(setup->destinations[i].parent_path());
  }
}

void BM_Install(benchmark::State& state) {
  hm_update::Reader reader("http://127.0.0.1:9");  // never asked: every blob is staged
  double whole = 0;
  double placing = 0;
  for (auto _ : state) {
    unplace();
    hm_update::Progress progress;
    std::atomic<bool> done{false};
    std::optional<Clock::time_point> applying;
    std::thread watch([&] {
      while (!done.load()) {
        if (progress.phase.load() == static_cast<std::uint8_t>(hm_update::Phase::Applying)) {
          applying = Clock::now();
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    const auto start = Clock::now();
    auto installed =
        hm_update::apply::install(hm_update::download::ReaderSource(reader), setup->release,
                                  hm_wire::Channel::Stable, setup->plan, setup->layout, progress);
    const auto end = Clock::now();
    done = true;
    watch.join();
    if (!installed) state.SkipWithError(installed.error().to_string().c_str());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    whole += std::chrono::duration<double>(end - start).count();
    if (applying) placing += std::chrono::duration<double>(end - *applying).count();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
  setup->files_per_second["install, whole"] = kFiles * state.iterations() / whole;
  if (placing > 0) {
    setup->files_per_second["install, placing phase to the end"] =
        kFiles * state.iterations() / placing;
  }
}

void rename_loop(benchmark::State& state, bool with_folders, const char* name) {
  double seconds = 0;
  for (auto _ : state) {
    unplace();
    if (!with_folders) make_folders();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::error_code code;
      if (with_folders) fs::create_directories(setup->destinations[i].parent_path(), code);
      fs::rename(setup->blobs[i], setup->destinations[i], code);
      if (code) state.SkipWithError(code.message().c_str());
    }
    const double taken = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(taken);
    seconds += taken;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
  setup->files_per_second[name] = kFiles * state.iterations() / seconds;
}

// The checks made before the install is changed, over an install where every destination is
// already there (an update that replaces every file: each destination is looked at), as a rate
// beside the renames they come before.
void BM_ChecksBeforePlacing(benchmark::State& state) {
  unplace();
  make_folders();
  for (std::size_t i = 0; i < kFiles; ++i) fs::rename(setup->blobs[i], setup->destinations[i]);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto checked = hm_update::apply::check_placing(setup->plan, setup->release, setup->layout.root);
    const double taken = std::chrono::duration<double>(Clock::now() - start).count();
    if (!checked) state.SkipWithError(checked.error().to_string().c_str());
    state.SetIterationTime(taken);
    seconds += taken;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
  setup->files_per_second["checks before placing, every file there"] =
      kFiles * state.iterations() / seconds;
}

void BM_BareRenameLoop(benchmark::State& state) { rename_loop(state, false, "bare rename loop"); }
void BM_RenameLoopMakingFolders(benchmark::State& state) {
  rename_loop(state, true, "rename loop making folders");
}

BENCHMARK(BM_Install)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ChecksBeforePlacing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BareRenameLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RenameLoopMakingFolders)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

hm_wire::RelativePath relative(const std::string& text) {
  return *hm_wire::RelativePath::parse(text);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = "/tmp/hm-place-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const auto layout = hm_update::InstallLayout::bundled(pattern, pattern);
  const std::string launcher = "launcher";
  Setup s{
      .scratch = pattern,
      .layout = layout,
      .staging = layout.root / ".staging",
      .release =
          hm_wire::Release{
              .schema = hm_wire::kSchema,
              .platform = hm_core::Platform::MacosArm64,
              .version = *hm_core::Version::parse("2026.09.18.1"),
              .commit = "bench",
              .published = *hm_wire::Timestamp::parse("2026-09-18T12:00:00Z"),
              .launcher = {hm_wire::Digest::of_bytes(launcher), launcher.size()},
              .bootstrap = {hm_wire::Digest::of_bytes(launcher), launcher.size(),
                            *hm_wire::BootstrapName::parse("Hollowmere.zip")},
              .game = relative("Game/Data/000/file-000.bin"),
              .files = {},
          },
  };
  setup = &s;
  fs::create_directories(s.staging);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string content = fmt::format("file {:06} of the install{:>70}", i, "");
    const auto path = relative(fmt::format("Game/Data/{:03}/file-{:03}.bin", i / 100, i % 100));
    const auto digest = hm_wire::Digest::of_bytes(content);
    s.blobs.push_back(s.staging / digest.to_string());
    s.destinations.push_back(path.to_native(s.layout.root));
    std::ofstream(s.blobs.back(), std::ios::binary) << content;
    s.release.files.push_back({path, digest, content.size()});
  }
  auto plan = hm_update::difference::plan(std::nullopt, s.release, s.layout, false,
                                          s.release.launcher.sha256);
  if (!plan) return 1;
  s.plan = std::move(*plan);
  fmt::print("release: {} files of {} bytes in {} folders; load before: {}\n", kFiles,
             s.release.files[0].size, kFiles / 100, hm_bench::load_average());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("load after: {}\n", hm_bench::load_average());
  for (const auto& [name, rate] : s.files_per_second) {
    fmt::print("{}: {:.0f} files/s\n", name, rate);
  }
  for (const char* peer : {"bare rename loop", "rename loop making folders"}) {
    const auto theirs = s.files_per_second.find(peer);
    for (const char* name : {"install, whole", "install, placing phase to the end",
                             "checks before placing, every file there"}) {
      const auto ours = s.files_per_second.find(name);
      if (ours != s.files_per_second.end() && theirs != s.files_per_second.end()) {
        fmt::print("{} / {}: {:.2f}\n", name, peer, ours->second / theirs->second);
      }
    }
  }
  fs::remove_all(s.scratch);
  return 0;
}
