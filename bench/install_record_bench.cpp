// Reading the install record and surveying the install, each against a bare peer in one run:
//   - reading and checking a 100,000-file record vs a bare simdjson DOM parse of the same bytes
//     (with a fresh parser, as a start-up reads the record once; a warm parser is shown too);
//   - Installed::sweep of those files on disk vs a bare stat of the same paths on two threads;
//   - what a start does: Installed::read_and_sweep (the sweep overlapping the reading) beside
//     Installed::read followed by Installed::sweep, on the same record and files.
// The ratios are printed after the table. The record is generated (install_record_generator)
// and its files are laid out, sparse, in a scratch folder that is removed at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "install_record_generator.hpp"
#include "update/survey.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 100'000;

struct Setup {
  fs::path scratch;
  hm_update::InstallLayout layout;
  hm_update::Installed record;
  std::string text;
  std::vector<std::string> native_paths;  // the peer's paths, made before it is timed
};

Setup* setup = nullptr;

void BM_RecordBareSimdjsonParse(benchmark::State& state) {
  for (auto _ : state) {
    simdjson::dom::parser parser;  // a fresh parser, as a start-up reads the record once
    auto document = parser.parse(setup->text.data(), setup->text.size(), true);
    if (document.error()) state.SkipWithError("simdjson refused the record");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->text.size()));
}

// The same with one parser kept across reads, whose buffers are already in place: the floor a
// reader could reach if it kept a parser alive, which a once-per-start read does not.
void BM_RecordBareSimdjsonParseWarmParser(benchmark::State& state) {
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto document = parser.parse(setup->text.data(), setup->text.size(), true);
    if (document.error()) state.SkipWithError("simdjson refused the record");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->text.size()));
}

void BM_RecordInstalledParse(benchmark::State& state) {
  for (auto _ : state) {
    auto record = hm_update::Installed::parse(setup->text, setup->layout.root / "install.json");
    if (!record) state.SkipWithError(record.error().to_string().c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->text.size()));
}

void BM_RecordInstalledReadFromFile(benchmark::State& state) {
  for (auto _ : state) {
    auto record = hm_update::Installed::read(setup->layout);
    if (!record || !*record) state.SkipWithError("the record did not read");
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(setup->text.size()));
}

void BM_SweepBareStatTwoThreads(benchmark::State& state) {
  const auto& paths = setup->native_paths;
  const auto& files = setup->record.files;
  for (auto _ : state) {
    std::size_t right[2] = {0, 0};
    auto half = [&](std::size_t part) {
      for (std::size_t i = part; i < paths.size(); i += 2) {
        struct stat status {};
        if (::stat(paths[i].c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::uint64_t>(status.st_size) == files[i].size) {
          ++right[part];
        }
      }
    };
    std::thread other(half, 1);
    half(0);
    other.join();
    if (right[0] + right[1] != paths.size()) state.SkipWithError("a file is missing");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
}

void BM_SweepInstalled(benchmark::State& state) {
  for (auto _ : state) {
    auto found = hm_update::Installed::sweep(setup->record, setup->layout);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
}

// A start's survey done in two steps: the whole record read, then its files swept.
void BM_RecordReadThenSweep(benchmark::State& state) {
  for (auto _ : state) {
    auto record = hm_update::Installed::read(setup->layout);
    if (!record || !*record) state.SkipWithError("the record did not read");
    auto found = hm_update::Installed::sweep(**record, setup->layout);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
}

// The same survey as a start does it, the files swept while the record is still being read.
void BM_RecordReadAndSweep(benchmark::State& state) {
  for (auto _ : state) {
    auto swept = hm_update::Installed::read_and_sweep(setup->layout);
    if (!swept || !*swept) state.SkipWithError("the record did not read");
    benchmark::DoNotOptimize(swept);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kFiles));
}

BENCHMARK(BM_RecordBareSimdjsonParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordBareSimdjsonParseWarmParser)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordInstalledParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordInstalledReadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepBareStatTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepInstalled)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordReadThenSweep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordReadAndSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table, and then each of ours over its peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; otherwise its one run does.
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("reading and checking the record / bare simdjson parse", "BM_RecordInstalledParse",
          "BM_RecordBareSimdjsonParse", 2.0);
    ratio("reading and checking the record / bare simdjson parse with a warm parser",
          "BM_RecordInstalledParse", "BM_RecordBareSimdjsonParseWarmParser", 2.0);
    ratio("reading the record from its file / bare simdjson parse",
          "BM_RecordInstalledReadFromFile", "BM_RecordBareSimdjsonParse", 2.0);
    ratio("Installed::sweep / bare two-thread stat", "BM_SweepInstalled",
          "BM_SweepBareStatTwoThreads", 1.2);
    ratio("Installed::read_and_sweep / Installed::read then Installed::sweep",
          "BM_RecordReadAndSweep", "BM_RecordReadThenSweep", 1.0);
  }

 private:
  void ratio(const char* what, const std::string& ours, const std::string& peer, double goal) {
    const auto a = times_.find(ours + "/real_time");
    const auto b = times_.find(peer + "/real_time");
    if (a == times_.end() || b == times_.end()) return;
    const double value = a->second / b->second;
    fmt::print("{}: {:.1f} ms / {:.1f} ms = {:.2f}x (goal at most {:.1f}x, {})\n", what, a->second,
               b->second, value, goal, value <= goal ? "met" : "not met");
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  std::string pattern = (fs::temp_directory_path() / "hm-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  Setup s{.scratch = pattern,
          .layout = hm_update::InstallLayout::bundled(pattern, pattern),
          .record = hm_bench::generated_record(kFiles)};
  s.text = s.record.to_json();
  if (auto written = hm_update::Installed::write(s.record, s.layout); !written) {
    fmt::print(stderr, "{}\n", written.error().to_string());
    return 1;
  }
  hm_bench::lay_out(s.record, s.layout.root);
  for (const auto& file : s.record.files)
    s.native_paths.push_back(file.path.to_native(s.layout.root));
  setup = &s;
  fmt::print("record: {} files, {} bytes\n", kFiles, s.text.size());

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove_all(s.scratch);
  return 0;
}
