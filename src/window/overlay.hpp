// The presenter of the launcher's screen: the drawing context (fonts and shape list) and a small
// OpenGL 3.3 core renderer for its triangles. One frame goes
//
//   run        draws the screen into the shape list for a surface of a given size and scale
//   prepare    uploads what changed: a new font atlas image, the frame's vertices and indices
//   render_pass  clears a framebuffer to opaque black and draws the frame into it
//   end_frame  frees the atlas images the frame no longer uses
//
// Colours are premultiplied and blended as such (one, one minus source alpha), and written as
// they are: sRGB encoding is switched off for the pass, so the bytes land in the target
// unchanged whatever its format. GL entry points come straight from libOpenGL (glvnd), which
// dispatches to whichever context is current (EGL or GLX); no loader is needed.
//
// Everything runs on the thread whose OpenGL context is current. The context must stay current
// and alive for the whole life of the overlay, including its destruction.
#pragma once

#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "ui/canvas.hpp"
#include "window/screen.hpp"
#include "window/stage.hpp"

namespace hm_window {

class Overlay {
 public:
  // An overlay for the current OpenGL context, with the launcher's fonts installed. Fails with
  // "preparing the screen's renderer" over the reason (fonts unreadable, a shader refused).
  static hm_core::Result<Overlay> create();
  // The same over a canvas made elsewhere (it needs no GL context, so a window can have it made
  // on another thread while its context comes up): `canvas` is the result of
  // hm_ui::Canvas::create with the launcher's font definitions, and its failure fails here.
  static hm_core::Result<Overlay> create(hm_core::Result<hm_ui::Canvas> canvas);
  // Paints `state` once into `canvas` as `run` would for a surface of that size and scale, so
  // that the sizes and characters it asks for are baked in its atlas before the overlay exists
  // (a window's first frame then bakes nothing). Needs no GL context; draws nothing anywhere.
  static void bake_ahead(hm_ui::Canvas& canvas, const LauncherState& state, std::uint32_t width,
                         std::uint32_t height, float scale);

  Overlay(Overlay&&) noexcept;
  Overlay& operator=(Overlay&&) noexcept;
  ~Overlay();

  // Draws one frame of `screen` for `state` on a surface of `width` x `height` pixels at `scale`
  // pixels per point, and keeps its triangles, size and scale.
  void run(LauncherScreen& screen, const LauncherState& state, std::uint32_t width,
           std::uint32_t height, float scale);
  // Applies pending texture changes and uploads the kept triangles.
  void prepare();
  // Binds `framebuffer`, clears it to opaque black (0, 0, 0, 1) and draws the kept triangles
  // with the kept size and scale.
  void render_pass(unsigned framebuffer);
  // Frees the textures the last frame replaced.
  void end_frame();

  // Whether the kept frame would draw exactly what the last render_pass drew: the same size,
  // scale, atlas image, triangles and clip rectangles. A window whose picture is still on
  // screen need not draw it again.
  bool repeats_last_pass() const;

  std::uint32_t width() const;
  std::uint32_t height() const;
  float scale() const;

 private:
  struct Parts;
  explicit Overlay(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace hm_window
