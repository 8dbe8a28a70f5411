// The GPU under the launcher's screen: an OpenGL 3.3 core context through Mesa (llvmpipe on the
// CPU where there is no GPU), and what every context offers the presenter. Two backends make the
// context, a pair of files each, as a drawing layer's backends are:
//
//   gpu.cpp            shared: the adapter line, GL error names, an offscreen framebuffer and
//                      its readback
//   gpu_headless.cpp   HeadlessDevice: a context with no surface, on EGL's surfaceless platform
//                      (the screenshot)
//   gpu_window.cpp     the window's context (SDL)
//
// Everything here runs on the thread whose context is current. Log target:
// hollowmere_launcher::gpu.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hm_window::gpu {

// What the current context runs on: GL_RENDERER ("llvmpipe (LLVM 15.0.6, 256 bits)") and the API
// with GL_VERSION ("OpenGL 4.5 (Core Profile) Mesa 22.3.6"); "unknown" where GL does not say.
struct Adapter {
  std::string name;
  std::string backend;
  std::string
      device_type;  // "cpu" for a software renderer (llvmpipe, softpipe, swrast), else "gpu"
};
Adapter current_adapter();

// The one adapter line, at info. The window's names the device type too, "adapter: {} ({}, {})":
// a player's log then tells at a glance a screen drawn on the CPU. The headless screenshot's is
// "adapter: {} ({})", name and backend.
enum class AdapterLine { window, headless };
void log_adapter(const Adapter& adapter, AdapterLine line);

// "GL_INVALID_OPERATION" and the like; "no error reported" for GL_NO_ERROR.
std::string gl_error_name(std::uint32_t code);

// An OpenGL 3.3 core context with no surface, current on the opening thread while it lives.
// Main thread only; not shared.
class HeadlessDevice {
 public:
  // Loads the system's EGL and GL (system_libraries) on the first call. Fails with "this machine
  // offers no GPU adapter to render the screenshot on" when EGL has no surfaceless display, or
  // over "{soname} could not be loaded: {reason}" when EGL or GL cannot be loaded; or with
  // "requesting the {label} device" over EGL's reason when no context can be made current.
  static hm_core::Result<HeadlessDevice> open(std::string_view label);

  HeadlessDevice(HeadlessDevice&&) noexcept;
  HeadlessDevice& operator=(HeadlessDevice&&) noexcept;
  ~HeadlessDevice();

  const Adapter& adapter() const;

 private:
  struct Parts;
  explicit HeadlessDevice(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

// A framebuffer drawing into an RGBA8 texture of its own: the bytes a linear view of an sRGB
// image would hold, since nothing encodes on the way in. Lives inside one context and must be
// released while that context is current.
class Framebuffer {
 public:
  // Fails with "creating the offscreen render target" over the framebuffer's status.
  static hm_core::Result<Framebuffer> create(std::uint32_t width, std::uint32_t height);

  Framebuffer(Framebuffer&&) noexcept;
  Framebuffer& operator=(Framebuffer&&) noexcept;
  ~Framebuffer();

  // The GL name to bind and draw into.
  unsigned id() const;
  std::uint32_t width() const;
  std::uint32_t height() const;

  // Waits for every drawing into the framebuffer to finish and returns its pixels, RGBA, top row
  // first, width x 4 bytes a row. Fails with "waiting for the shot to finish: {}" or "mapping the
  // readback buffer: {}" with GL's reason; a short read gives fewer bytes, which the caller
  // checks.
  hm_core::Result<std::vector<unsigned char>> read_back() const;

 private:
  struct Parts;
  explicit Framebuffer(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace hm_window::gpu
