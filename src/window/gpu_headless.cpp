// The headless backend: an OpenGL context with no surface on Mesa's surfaceless EGL platform,
// which needs neither a display server nor a GPU (with no render node it falls back to
// llvmpipe). Mesa's own variables (LIBGL_ALWAYS_SOFTWARE, ...) still apply.
#include <fmt/format.h>

#include "window/gpu.hpp"
#include "window/system_libraries.hpp"

namespace hm_window::gpu {
namespace {

std::string egl_error_name(EGLint code) {
  switch (code) {
    case EGL_SUCCESS:
      return "EGL_SUCCESS";
    case EGL_NOT_INITIALIZED:
      return "EGL_NOT_INITIALIZED";
    case EGL_BAD_ACCESS:
      return "EGL_BAD_ACCESS";
    case EGL_BAD_ALLOC:
      return "EGL_BAD_ALLOC";
    case EGL_BAD_ATTRIBUTE:
      return "EGL_BAD_ATTRIBUTE";
    case EGL_BAD_CONFIG:
      return "EGL_BAD_CONFIG";
    case EGL_BAD_CONTEXT:
      return "EGL_BAD_CONTEXT";
    case EGL_BAD_CURRENT_SURFACE:
      return "EGL_BAD_CURRENT_SURFACE";
    case EGL_BAD_DISPLAY:
      return "EGL_BAD_DISPLAY";
    case EGL_BAD_MATCH:
      return "EGL_BAD_MATCH";
    case EGL_BAD_NATIVE_PIXMAP:
      return "EGL_BAD_NATIVE_PIXMAP";
    case EGL_BAD_NATIVE_WINDOW:
      return "EGL_BAD_NATIVE_WINDOW";
    case EGL_BAD_PARAMETER:
      return "EGL_BAD_PARAMETER";
    case EGL_BAD_SURFACE:
      return "EGL_BAD_SURFACE";
    case EGL_CONTEXT_LOST:
      return "EGL_CONTEXT_LOST";
  }
  return fmt::format("EGL error {:#x}", code);
}

}  // namespace

struct HeadlessDevice::Parts {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  Adapter adapter;

  ~Parts() {
    if (display == EGL_NO_DISPLAY) return;
    egl::MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) egl::DestroyContext(display, context);
    // The display is not terminated: EGL hands every caller the same display for a platform, so
    // terminating it would pull it from under any other context on it.
  }
};

hm_core::Result<HeadlessDevice> HeadlessDevice::open(std::string_view label) {
  constexpr const char* no_adapter =
      "this machine offers no GPU adapter to render the screenshot on";
  // EGL and GL are loaded with the first device rather than at the program's start.
  for (auto load : {system_libraries::load_egl, system_libraries::load_gl}) {
    if (auto loaded = load(); !loaded) {
      return hm_core::fail(std::move(loaded.error()).context(no_adapter));
    }
  }
  auto parts = std::make_unique<Parts>();
  EGLDisplay display =
      egl::GetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || !egl::Initialize(display, &major, &minor)) {
    return hm_core::fail(no_adapter);
  }
  parts->display = display;

  const std::string requesting = fmt::format("requesting the {} device", label);
  if (!egl::BindAPI(EGL_OPENGL_API)) {
    return hm_core::fail(
        hm_core::Error(fmt::format("EGL offers no OpenGL: {}", egl_error_name(egl::GetError())))
            .context(requesting));
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               3,
                               EGL_CONTEXT_MINOR_VERSION,
                               3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  parts->context = egl::CreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (parts->context == EGL_NO_CONTEXT) {
    return hm_core::fail(hm_core::Error(fmt::format("no OpenGL 3.3 core context: {}",
                                                    egl_error_name(egl::GetError())))
                             .context(requesting));
  }
  if (!egl::MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, parts->context)) {
    return hm_core::fail(hm_core::Error(fmt::format("the context cannot be made current: {}",
                                                    egl_error_name(egl::GetError())))
                             .context(requesting));
  }
  parts->adapter = current_adapter();
  return HeadlessDevice(std::move(parts));
}

HeadlessDevice::HeadlessDevice(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
HeadlessDevice::HeadlessDevice(HeadlessDevice&&) noexcept = default;
HeadlessDevice& HeadlessDevice::operator=(HeadlessDevice&&) noexcept = default;
HeadlessDevice::~HeadlessDevice() = default;
const Adapter& HeadlessDevice::adapter() const { return parts_->adapter; }

}  // namespace hm_window::gpu
