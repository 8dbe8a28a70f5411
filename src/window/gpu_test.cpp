/*
 * Runs the headless context, the framebuffer readback and the overlay against a real GL driver, so
 * it needs Mesa's surfaceless EGL to be present. Each test opens its own device first, which makes
 * the context current, and declares the objects that draw with it afterwards, so they are
 * destroyed before it. A drawn overlay frame goes through one order of calls: run, prepare,
 * render_pass, end_frame, and then the readback where pixels are compared.
 */
#include "window/gpu.hpp"

#include <gtest/gtest.h>

#include "ui/canvas.hpp"
#include "ui/fonts.hpp"
#include "window/demo.hpp"
#include "window/overlay.hpp"
#include "window/screen.hpp"
#include "window/system_libraries.hpp"

namespace hm_window::gpu {
namespace {

TEST(HeadlessDevice, OpensAContextWithNoDisplayAndNamesItsAdapter) {
  auto device = HeadlessDevice::open("test");
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_FALSE(device->adapter().name.empty());
  // rfind with position 0 tests for a prefix; the version after it depends on the machine.
  EXPECT_EQ(device->adapter().backend.rfind("OpenGL ", 0), 0u) << device->adapter().backend;
}

// Rows come back top first and unpadded, whatever the width: a 37-pixel row is 148 bytes, which
// the readback pads to 256.
TEST(Framebuffer, ReadsBackWhatWasDrawnTopRowFirst) {
  auto device = HeadlessDevice::open("test");
  ASSERT_TRUE(device) << device.error().to_string();
  constexpr std::uint32_t width = 37, height = 5;
  auto target = Framebuffer::create(width, height);
  ASSERT_TRUE(target) << target.error().to_string();
  gl::BindFramebuffer(GL_FRAMEBUFFER, target->id());
  gl::Viewport(0, 0, width, height);
  gl::ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
  gl::Clear(GL_COLOR_BUFFER_BIT);
  // Clears honour the scissor, so the second one repaints a single row and leaves the rest blue.
  gl::Enable(GL_SCISSOR_TEST);
  gl::Scissor(0, height - 1, width, 1);  // GL's rows count from the bottom: this is the top one
  gl::ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  gl::Clear(GL_COLOR_BUFFER_BIT);
  gl::Disable(GL_SCISSOR_TEST);

  const auto pixels = target->read_back();
  ASSERT_TRUE(pixels) << pixels.error().to_string();
  ASSERT_EQ(pixels->size(), std::size_t{width} * height * 4);
  // Finds a pixel in the packed result: (36, 1) starts at (1 x 37 + 36) x 4 = 292.
  const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return std::vector<unsigned>{(*pixels)[at], (*pixels)[at + 1], (*pixels)[at + 2],
                                 (*pixels)[at + 3]};
  };
  // The first and last columns are enough to show padding left between rows, which would shift
  // each later row.
  for (const std::uint32_t x : {0u, width - 1}) {
    EXPECT_EQ(pixel(x, 0), (std::vector<unsigned>{255, 0, 0, 255}));
    for (std::uint32_t y = 1; y < height; ++y) {
      EXPECT_EQ(pixel(x, y), (std::vector<unsigned>{0, 0, 255, 255})) << y;
    }
  }
}

// A window skips drawing a frame that repeats the one it shows; anything that changes a pixel
// must count as a change.
TEST(Overlay, RepeatsTheLastPassOnlyWhenTheFrameDrawsTheSame) {
  auto device = HeadlessDevice::open("test");
  ASSERT_TRUE(device) << device.error().to_string();
  auto overlay = Overlay::create();
  ASSERT_TRUE(overlay) << overlay.error().to_string();
  LauncherScreen screen;
  const LauncherState still = demo::sample(Stage::Failed);  // faded in: nothing moves

  overlay->run(screen, still, 640, 380, 1.0f);
  EXPECT_FALSE(overlay->repeats_last_pass()) << "nothing was drawn yet";
  overlay->prepare();
  // Framebuffer 0 has no surface behind it in a headless context; the pass is run so that there is
  // a last one to compare with.
  overlay->render_pass(0);
  overlay->end_frame();
  overlay->run(screen, still, 640, 380, 1.0f);
  EXPECT_TRUE(overlay->repeats_last_pass());

  LauncherState fading = still;
  // Early enough for the fade to be running, unlike the sample's 2.2 s.
  fading.elapsed = 0.2f;
  LauncherState other_failure = still;
  other_failure.failure = "reading the channel pointer: timed out";
  struct Case {
    const char* what;
    LauncherState state;
    std::uint32_t width;
    float scale;
  };
  for (const Case& c :
       {Case{"fading in", fading, 640, 1.0f}, Case{"another failure", other_failure, 640, 1.0f},
        Case{"a wider surface", still, 700, 1.0f}, Case{"another scale", still, 640, 2.0f}}) {
    // Nothing is drawn in this loop, and each case differs in one input from the frame that was,
    // so a failure names the input that went unnoticed.
    overlay->run(screen, c.state, c.width, 380, c.scale);
    EXPECT_FALSE(overlay->repeats_last_pass()) << c.what;
  }
}

// A window has its first frame's text baked on the fonts thread, before its overlay exists:
// the first frame then bakes nothing, and draws exactly what an overlay that baked for itself
// draws.
TEST(Overlay, TextBakedAheadLeavesTheFirstFrameNothingToBakeAndTheSamePicture) {
  auto device = HeadlessDevice::open("test");
  ASSERT_TRUE(device) << device.error().to_string();
  constexpr std::uint32_t width = 640, height = 380;
  const struct {
    const char* what;
    LauncherState state;
  } cases[] = {
      {"checking, as a window opens", demo::sample(Stage::Checking)},
      {"downloading", demo::sample(Stage::Downloading)},
      {"failed", demo::sample(Stage::Failed)},
  };
  for (const auto& c : cases) {
    auto ahead = hm_ui::Canvas::create(hm_ui::fonts::definitions());
    ASSERT_TRUE(ahead) << ahead.error().to_string();
    // The generation stands in for the baking: it must change when text is baked and hold still
    // when the same text is asked for again.
    const auto unbaked = ahead->fonts().generation();
    Overlay::bake_ahead(*ahead, c.state, width, height, 1.0f);
    const auto baked = ahead->fonts().generation();
    EXPECT_NE(baked, unbaked) << c.what << ": the frame's text was baked then";
    Overlay::bake_ahead(*ahead, c.state, width, height, 1.0f);
    EXPECT_EQ(ahead->fonts().generation(), baked) << c.what;

    std::vector<unsigned char> pictures[2];
    for (int i = 0; i < 2; ++i) {
      // The first overlay takes over the canvas with its baked text, which leaves ahead moved
      // from; its generation is therefore read before this loop. The second overlay builds its
      // own.
      auto overlay = i == 0 ? Overlay::create(std::move(ahead)) : Overlay::create();
      ASSERT_TRUE(overlay) << overlay.error().to_string();
      auto target = Framebuffer::create(width, height);
      ASSERT_TRUE(target) << target.error().to_string();
      // A new screen for each picture, so nothing carries over from the first to the second.
      LauncherScreen screen;
      overlay->run(screen, c.state, width, height, 1.0f);
      overlay->prepare();
      overlay->render_pass(target->id());
      overlay->end_frame();
      auto pixels = target->read_back();
      ASSERT_TRUE(pixels) << pixels.error().to_string();
      pictures[i] = std::move(*pixels);
    }
    EXPECT_TRUE(pictures[0] == pictures[1]) << c.what;
  }
}

}  // namespace
}  // namespace hm_window::gpu
