// CPU time of one frame of the launcher's screen: LauncherScreen::draw into the shape list plus
// the canvas's pass over it, i.e. everything the renderer gets, for each stage's demo sample.
// The background alone (veil and glow) is the floor to compare against; the first frame of a new
// size, which bakes the fonts, is measured on its own: with a Latin failure text, with one that
// names a Romanian and a Russian folder (its characters are baked as the frame meets them), and,
// as the peer, with every character the fonts hold baked up front before the same frame.
#include <benchmark/benchmark.h>

#include <string>

#include "ui/canvas.hpp"
#include "window/demo.hpp"
#include "window/screen.hpp"

namespace {

using namespace hm_window;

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

constexpr const char* beyond_latin =
    "reading /home/ana/Bucure\xc8\x99ti \xe2\x86\x92 \xd0\x98\xd0\xb3\xd1\x80\xd1\x8b/"
    "install.json: \xce\x94\xce\xb9\xce\xba\xce\xb1\xce\xaf\xcf\x89\xce\xbc\xce\xb1 "
    "\xd0\xbe\xd1\x82\xd0\xba\xd0\xb0\xd0\xb7\xd0\xb0\xd0\xbd\xd0\xbe";

// Every character the drawing layer can bake, as UTF-8: covering it bakes whatever the faces
// hold, which is what baking every glyph up front amounts to.
std::string every_character() {
  std::string all;
  for (char32_t c = 0x20; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) {
      all += static_cast<char>(c);
    } else if (c < 0x800) {
      all += static_cast<char>(0xC0 | (c >> 6));
      all += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      all += static_cast<char>(0xE0 | (c >> 12));
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return all;
}

void first_frame(benchmark::State& run, bool everything_up_front) {
  LauncherState state = demo::sample(Stage::Failed);
  state.failure = beyond_latin;
  const std::string all = everything_up_front ? every_character() : std::string();
  int atlas_height = 0;
  for (auto _ : run) {
    auto fresh = hm_ui::Canvas::create(hm_ui::fonts::definitions());
    if (everything_up_front) fresh->fonts().cover(all);
    LauncherScreen screen;
    const ImDrawList& shapes =
        fresh->frame(window.rect, 2.0f, [&](const hm_ui::TextContext& ctx, ImDrawList& list) {
          screen.draw(ctx, state, window, list);
        });
    benchmark::DoNotOptimize(shapes.VtxBuffer.Size);
    atlas_height = fresh->fonts().height();
  }
  run.counters["atlas_height"] = atlas_height;
}

// Ours: the characters beyond Latin are baked when the frame meets them.
void first_frame_beyond_latin(benchmark::State& run) { first_frame(run, false); }
BENCHMARK(first_frame_beyond_latin)->Unit(benchmark::kMillisecond);

// The peer: every character the fonts hold baked before the first frame.
void first_frame_every_glyph_up_front(benchmark::State& run) { first_frame(run, true); }
BENCHMARK(first_frame_every_glyph_up_front)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
