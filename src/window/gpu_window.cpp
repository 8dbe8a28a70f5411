/*
 * Puts the launcher's frames on an SDL window through OpenGL. Loading GL and requesting attributes
 * come before the window is made; Gpu::create then makes the context, checks that the default
 * framebuffer can take a picture and records its format and size. Each draw compares the window
 * with the recorded size, has the Overlay build the frame, and swaps buffers unless the window
 * already shows the same picture. The `shown` flag ties this together: a swap sets it, and
 * configure and invalidate clear it.
 */
#include "window/gpu_window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "window/gpu.hpp"
#include "window/system_libraries.hpp"

namespace hm_window::gpu {
namespace {

constexpr std::string_view kTarget = "hollowmere_launcher::gpu";

// Queries whatever is bound to GL_FRAMEBUFFER, and GL_BACK_LEFT names a buffer of the default
// framebuffer only, so callers bind framebuffer 0 first. If GL rejects the query the result stays
// 0, which create reads as having no colour buffer.
GLint back_buffer_parameter(GLenum name) {
  GLint value = 0;
  gl::GetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_BACK_LEFT, name, &value);
  return value;
}

// The default framebuffer's colour format, named the way a surface format is: "RGBA8 unorm
// sRGB", "RGB8 unorm", "RGB10A2 unorm".
std::string framebuffer_format() {
  gl::BindFramebuffer(GL_FRAMEBUFFER, 0);
  const GLint r = back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE);
  const GLint g = back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_GREEN_SIZE);
  const GLint b = back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_BLUE_SIZE);
  const GLint a = back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE);
  const bool srgb = back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING) == GL_SRGB;
  std::string name;
  // Sizes 8, 8, 8 with alpha 0 give "RGB8", with alpha 8 "RGBA8"; 10, 10, 10 with alpha 2 gives
  // "RGB10A2". Unequal channels such as 5, 6, 5 and 0 are spelt out as "R5G6B5A0".
  if (r == g && g == b) {
    name = a == 0   ? fmt::format("RGB{}", r)
           : a == r ? fmt::format("RGBA{}", r)
                    : fmt::format("RGB{}A{}", r, a);
  } else {
    name = fmt::format("R{}G{}B{}A{}", r, g, b, a);
  }
  return name + (srgb ? " unorm sRGB" : " unorm");
}

struct Size {
  std::uint32_t width, height;
};

Size drawable_size(SDL_Window* window) {
  int w = 0, h = 0;
  sdl::GL_GetDrawableSize(window, &w, &h);
  // Clamped before the cast, since -1 would turn into 4294967295.
  return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
}

}  // namespace

hm_core::Result<void> load_library() {
  constexpr const char* refused = "no GPU adapter can present to the launcher's window";
  if (auto loaded = system_libraries::load_gl(); !loaded) {
    return hm_core::fail(std::move(loaded.error()).context(refused));
  }
  if (sdl::GL_LoadLibrary(nullptr) != 0) {
    return hm_core::fail(hm_core::Error(sdl::GetError()).context(refused));
  }
  return {};
}

void unload_library() { sdl::GL_UnloadLibrary(); }

void request_context(bool srgb) {
  // SDL keeps attributes from one window to the next, so a second request with a different `srgb`
  // starts from the defaults and not from what the first one left.
  sdl::GL_ResetAttributes();
  sdl::GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  sdl::GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  sdl::GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  sdl::GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  // SDL takes colour sizes as minimums, so the framebuffer may have more bits; framebuffer_format
  // reads back what was granted.
  sdl::GL_SetAttribute(SDL_GL_RED_SIZE, 8);
  sdl::GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
  sdl::GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
  // The Overlay draws with depth and stencil tests off, so neither buffer is asked for.
  sdl::GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  sdl::GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  sdl::GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
  sdl::GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, srgb ? 1 : 0);
}

struct Gpu::Parts {
  SDL_Window* window = nullptr;  // not owned
  SDL_GLContext context = nullptr;
  std::uint32_t width = 1, height = 1;
  std::string format;
  bool shown = false;  // the last presented frame is what the window shows

  // Also cleans up after a create that fails halfway; `context` is null if it was never made. The
  // window is still used here, so it must outlive the Gpu.
  ~Parts() {
    if (context != nullptr) {
      sdl::GL_MakeCurrent(window, nullptr);
      sdl::GL_DeleteContext(context);
    }
  }
};

hm_core::Result<Gpu> Gpu::create(SDL_Window* window) {
  constexpr std::string_view label = "hollowmere launcher";
  const std::string requesting = fmt::format("requesting the {} device", label);
  // Parts takes the context as soon as it exists, so each later error return destroys it.
  auto parts = std::make_unique<Parts>();
  parts->window = window;
  parts->context = sdl::GL_CreateContext(window);
  if (parts->context == nullptr) {
    return hm_core::fail(hm_core::Error(sdl::GetError()).context(requesting));
  }
  if (sdl::GL_MakeCurrent(window, parts->context) != 0) {
    return hm_core::fail(hm_core::Error(sdl::GetError()).context(requesting));
  }
  const Adapter adapter = current_adapter();
  log_adapter(adapter, AdapterLine::window);

  // Vertical sync paces presentation; a display that cannot do it (Xvfb) still gets the loop's
  // pacing, so going without is nothing to report.
  sdl::GL_SetSwapInterval(1);
  const Size size = drawable_size(window);
  // A drawable of 0 x 600 is recorded as 1 x 600; draw skips frames until both sides are nonzero.
  parts->width = std::max<std::uint32_t>(size.width, 1);
  parts->height = std::max<std::uint32_t>(size.height, 1);
  // A context that has no colour buffer to draw the window into cannot show a frame there.
  gl::BindFramebuffer(GL_FRAMEBUFFER, 0);
  if (gl::CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE ||
      back_buffer_parameter(GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE) <= 0) {
    return hm_core::fail(
        fmt::format("the adapter {} cannot present to the launcher's window", adapter.name));
  }
  parts->format = framebuffer_format();
  hm_core::log::info(kTarget, "surface: {} {}x{}", parts->format, parts->width, parts->height);
  return Gpu(std::move(parts));
}

Gpu::Gpu(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Gpu::Gpu(Gpu&&) noexcept = default;
Gpu& Gpu::operator=(Gpu&&) noexcept = default;
Gpu::~Gpu() = default;

std::uint32_t Gpu::width() const { return parts_->width; }
std::uint32_t Gpu::height() const { return parts_->height; }
const std::string& Gpu::format() const { return parts_->format; }

void Gpu::configure(std::uint32_t width, std::uint32_t height) {
  parts_->width = width;
  parts_->height = height;
  // Forces the next drawn frame to be presented, even if its shapes repeat the last ones.
  parts_->shown = false;
}

void Gpu::invalidate() { parts_->shown = false; }

Gpu::Frame Gpu::draw(Overlay& overlay, LauncherScreen& screen, const LauncherState& state,
                     float scale) {
  Parts& p = *parts_;
  // A window the player cannot see has nothing to present to.
  if ((sdl::GetWindowFlags(p.window) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED)) != 0) {
    // Once the window is visible again, its first frame is presented even if the picture has not
    // changed.
    p.shown = false;
    return Frame::Skipped;
  }
  // The surface went out of date under us (a resize not yet seen): take the new size and draw
  // from the next frame on.
  const Size size = drawable_size(p.window);
  // Returning before the comparison keeps a zero side from reaching configure.
  if (size.width == 0 || size.height == 0) return Frame::Skipped;
  if (size.width != p.width || size.height != p.height) {
    configure(size.width, size.height);
    return Frame::Skipped;
  }
  // Another context may have become current since the last frame; when ours still is, the switch
  // is skipped.
  if (sdl::GL_GetCurrentContext() != p.context && sdl::GL_MakeCurrent(p.window, p.context) != 0) {
    hm_core::log::error(kTarget, "the surface refused to hand over an image; skipping the frame");
    return Frame::Skipped;
  }
  // Must come before the check below, because run records the picture that repeats_last_pass
  // compares.
  overlay.run(screen, state, p.width, p.height, scale);
  if (p.shown && overlay.repeats_last_pass()) return Frame::Unchanged;
  overlay.prepare();
  // 0 is the window's own framebuffer, the one the swap presents.
  overlay.render_pass(0);
  sdl::GL_SwapWindow(p.window);
  // Frees atlas textures that prepare replaced, now that the frame using the new one has been
  // submitted.
  overlay.end_frame();
  p.shown = true;
  return Frame::Presented;
}

}  // namespace hm_window::gpu
