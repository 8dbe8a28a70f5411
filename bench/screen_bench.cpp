// CPU time of one frame of the launcher's screen: LauncherScreen::draw into the shape list plus
// the canvas's pass over it, i.e. everything the renderer gets, for each stage's demo sample.
// The background alone (veil and glow) is the floor to compare against; the first frame of a new
// size, which bakes the fonts, is measured on its own.
#include <benchmark/benchmark.h>

#include <string>

#include "launcher/demo.hpp"
#include "launcher/screen.hpp"
#include "ui/canvas.hpp"

namespace {

using namespace hollowmere_launcher;

constexpr LauncherLayout window{{0, 0, 640, 380}};

hm_ui::Canvas& canvas() {
  static hm_ui::Canvas canvas = *hm_ui::Canvas::create(hm_ui::fonts::definitions());
  return canvas;
}

void frame_of_stage(benchmark::State& run) {
  const auto stage = static_cast<Stage>(run.range(0));
  run.SetLabel(std::string(key(stage)));
  LauncherScreen screen;
  LauncherState state = demo::sample(stage);
  int vertices = 0;
  for (auto _ : run) {
    state.elapsed += 1.0f / 60.0f;  // the spinner, pulse and spring move every frame
    const ImDrawList& shapes =
        canvas().frame(window.rect, 2.0f, [&](const hm_ui::TextContext& ctx, ImDrawList& list) {
          screen.draw(ctx, state, window, list);
        });
    vertices = shapes.VtxBuffer.Size;
    benchmark::DoNotOptimize(vertices);
  }
  run.counters["vertices"] = vertices;
}
BENCHMARK(frame_of_stage)->DenseRange(0, 6)->Unit(benchmark::kMicrosecond);

void background_only(benchmark::State& run) {
  for (auto _ : run) {
    const ImDrawList& shapes =
        canvas().frame(window.rect, 2.0f, [&](const hm_ui::TextContext&, ImDrawList& list) {
          hm_ui::veil(window.rect, list, 1.0f, screen::background, screen::glow);
        });
    benchmark::DoNotOptimize(shapes.VtxBuffer.Size);
  }
}
BENCHMARK(background_only)->Unit(benchmark::kMicrosecond);

// A fresh font set drawing its first frame: the fonts are baked at the frame's sizes and the
// frame is painted again.
void first_frame_with_baking(benchmark::State& run) {
  const LauncherState state = demo::sample(Stage::Failed);
  for (auto _ : run) {
    auto fresh = hm_ui::Canvas::create(hm_ui::fonts::definitions());
    LauncherScreen screen;
    const ImDrawList& shapes =
        fresh->frame(window.rect, 2.0f, [&](const hm_ui::TextContext& ctx, ImDrawList& list) {
          screen.draw(ctx, state, window, list);
        });
    benchmark::DoNotOptimize(shapes.VtxBuffer.Size);
  }
}
BENCHMARK(first_frame_with_baking)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
