// The headless screenshot: one frame of the launcher's screen, rendered with no window and no
// display on an OpenGL context of Mesa's surfaceless EGL platform (llvmpipe draws it on the CPU
// where there is no GPU), and written to a PNG file.
//
//   names_png  whether a path names a PNG, checked before any GPU work
//   render     draws a stage's demo sample, or a state of the caller's, at 1280 x 760 pixels,
//              scale 2, into a PNG (the context and the offscreen target are gpu.hpp's)
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "window/stage.hpp"

namespace hm_window::shot {

inline constexpr std::uint32_t width = 1280;
inline constexpr std::uint32_t height = 760;
inline constexpr float scale = 2.0f;

// Whether the final component of `path` has the extension "png" in any letter case: the text
// after its last ".", where a name whose only "." comes first has none.
bool names_png(const std::filesystem::path& path);

// Renders `demo::sample(stage)` at width x height pixels and `scale` into the RGBA PNG at
// `path`, creating its parent directories. The picture is written beside `path` and renamed
// over it, so a failed write leaves an earlier picture at `path` as it was. Every failure is an
// error whose outermost message says what failed ("{} does not name a PNG, which is what a shot
// is written as", "making {}", "writing {}", ...). Nothing is left behind but the PNG and its
// directories. Main thread only.
hm_core::Result<void> render(const std::filesystem::path& path, Stage stage);
// As above, with `state` drawn in place of a stage's sample.
hm_core::Result<void> render(const std::filesystem::path& path, const LauncherState& state);

}  // namespace hm_window::shot
