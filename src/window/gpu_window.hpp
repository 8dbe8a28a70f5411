// The window's GPU backend: an OpenGL 3.3 core context on the launcher's SDL window, presenting
// with vertical sync and drawing each frame through the Overlay. The headless screenshot has a
// context of its own; both draw the same bytes, because the Overlay writes colours unencoded.
//
// sRGB: the window asks for an sRGB-capable default framebuffer and falls back to a plain one
// when the display offers none. Either way the Overlay keeps GL_FRAMEBUFFER_SRGB off, which is
// GL's linear view of the surface: the screen's colours are already sRGB bytes.
//
//   load_library     GL and its window-system layer, before any GL window
//   request_context  the GL attributes a window must be created with
//   Gpu::create      the context, adapter and surface lines, vertical sync
//   Gpu::draw        one frame, or a skipped one when the surface cannot take it
//   Gpu::configure   a new pixel size after a resize or a scale change
//
// Main thread only: the context is current on the thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "window/overlay.hpp"
#include "window/screen.hpp"
#include "window/stage.hpp"

struct SDL_Window;

namespace hm_window::gpu {

// Loads the OpenGL library and its window-system layer (GLX on X11) for SDL's video, which must
// be started. Fails with "no GPU adapter can present to the launcher's window" over SDL's reason
// ("GLX is not supported") when the display offers no GL to present with, or over
// "libOpenGL.so.0 could not be loaded: {reason}" when the system has no GL library. Each success is
// paired with one unload_library, after the windows made with it are gone.
hm_core::Result<void> load_library();
void unload_library();

// Sets the OpenGL attributes the next SDL window is created with: a 3.3 core context, double
// buffered, and an sRGB-capable default framebuffer when `srgb` is set. Needs SDL's video.
void request_context(bool srgb);

class Gpu {
 public:
  // A context for `window` (made with SDL_WINDOW_OPENGL after request_context), current on this
  // thread, configured for the window's drawable size (each side at least 1). Logs the adapter
  // line (log_adapter) and "surface: {} {}x{}". Fails with "requesting the hollowmere launcher
  // device" over SDL's reason when no 3.3 core context can be made current, and with "the adapter
  // {} cannot present to the launcher's window" when the context has no colour buffer to draw the
  // window's frames into.
  static hm_core::Result<Gpu> create(SDL_Window* window);

  Gpu(Gpu&&) noexcept;
  Gpu& operator=(Gpu&&) noexcept;
  ~Gpu();

  enum class Frame { Presented, Unchanged, Skipped };

  // Draws `state` through `overlay` at the configured size and `scale`, and presents it. A
  // frame that would draw exactly what the window shows already is not drawn again
  // (Unchanged): an idle screen then costs the shape list alone, not a pass of the rasteriser
  // and a present. A hidden or minimised window skips silently; a drawable whose size no longer
  // matches is configured again and the frame skipped; a context that cannot be made current
  // skips with an error line. Never stops the caller.
  Frame draw(Overlay& overlay, LauncherScreen& screen, const LauncherState& state, float scale);

  // The window's picture was lost (exposed again, shown, restored): the next frame is drawn and
  // presented even if it repeats the last one.
  void invalidate();

  // The configuration's new pixel size; callers pass nonzero sides only.
  void configure(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const;
  std::uint32_t height() const;
  // "RGBA8 unorm sRGB" or "RGBA8 unorm": the default framebuffer's format as GL reports it.
  const std::string& format() const;

 private:
  struct Parts;
  explicit Gpu(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace hm_window::gpu
