// Reading a 100,000-file release manifest, against two peers in one run:
//   - Release::from_json (read every field by the strict rules, then check order and game path);
//   - a bare simdjson DOM parse of the same bytes (no records built, no checks);
//   - nlohmann::json::parse of the same bytes (a DOM of the whole document, no records built).
// The ratios are printed after the table.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <map>
#include <nlohmann/json.hpp>

#include "wire/manifest.hpp"

namespace {

constexpr std::size_t kFiles = 100'000;

std::string* text = nullptr;

// A release whose files sit in folders of a hundred, in path order, with varied digests and sizes.
std::string generated_manifest() {
  std::vector<hm_wire::FileEntry> files;
  files.reserve(kFiles);
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto path = fmt::format("Game/Data/{:04}/asset-{:05}.pak", i / 100, i);
    files.push_back({*hm_wire::RelativePath::parse(path),
                     hm_wire::Digest::of_bytes(std::string_view(path)), (i * 7919) % 4'000'000});
  }
  const auto digest = hm_wire::Digest::of_bytes(std::string_view("launcher"));
  const hm_wire::Bootstrap bootstrap{digest, 23'456'789,
                                     *hm_wire::BootstrapName::parse("Hollowmere.zip")};
  hm_wire::Release release{
      .schema = 1,
      .platform = hm_core::Platform::MacosArm64,
      .version = *hm_core::Version::parse("2026.09.18.1"),
      .commit = "4f2a9c1",
      .published = *hm_wire::Timestamp::parse("2026-09-18T12:00:00Z"),
      .launcher = {digest, 12'345'678},
      .bootstrap = bootstrap,
      .game = files.front().path,
      .files = std::move(files),
  };
  return *release.to_json();
}

void BM_ManifestBareSimdjsonDom(benchmark::State& state) {
  for (auto _ : state) {
    simdjson::dom::parser parser;  // fresh, as a run reads one manifest
    auto document = parser.parse(text->data(), text->size(), true);
    if (document.error()) state.SkipWithError("simdjson refused the manifest");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

void BM_ManifestNlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto document = nlohmann::json::parse(*text);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

void BM_ManifestReleaseFromJson(benchmark::State& state) {
  for (auto _ : state) {
    auto release = hm_wire::Release::from_json(*text);
    if (!release) state.SkipWithError(release.error().to_string().c_str());
    benchmark::DoNotOptimize(release);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text->size()));
}

BENCHMARK(BM_ManifestBareSimdjsonDom)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestNlohmannParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ManifestReleaseFromJson)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("Release::from_json / bare simdjson DOM parse", "BM_ManifestReleaseFromJson",
          "BM_ManifestBareSimdjsonDom");
    ratio("Release::from_json / nlohmann parse", "BM_ManifestReleaseFromJson",
          "BM_ManifestNlohmannParse");
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& peer) {
    const auto a = times_.find(ours + "/real_time");
    const auto b = times_.find(peer + "/real_time");
    if (a == times_.end() || b == times_.end()) return;
    fmt::print("{}: {:.2f}x\n", what, a->second / b->second);
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string manifest = generated_manifest();
  text = &manifest;
  fmt::print("manifest: {} files, {} bytes\n", kFiles, manifest.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
