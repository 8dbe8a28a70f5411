#include "window/system_libraries.hpp"

#include "platform/shared_library.hpp"

namespace hm_window::system_libraries {
namespace {

using hm_platform::shared_library::bind;
using hm_platform::shared_library::LoadOnce;
using hm_platform::shared_library::Symbol;

// Each function of an HM_*_FUNCTIONS list as bind takes it: the name the library exports, and the
// pointer named without its prefix.
#define HM_SDL_SYMBOL(name) Symbol{"SDL_" #name, reinterpret_cast<void**>(&sdl::name)},
#define HM_GL_SYMBOL(name) Symbol{"gl" #name, reinterpret_cast<void**>(&gl::name)},
#define HM_EGL_SYMBOL(name) Symbol{"egl" #name, reinterpret_cast<void**>(&egl::name)},

}  // namespace

hm_core::Result<void> load_sdl() {
  static LoadOnce once;
  return once.get([] {
    const Symbol symbols[] = {HM_SDL_FUNCTIONS(HM_SDL_SYMBOL)};
    return bind("libSDL2-2.0.so.0", symbols);
  });
}

hm_core::Result<void> load_gl() {
  static LoadOnce once;
  return once.get([] {
    const Symbol symbols[] = {HM_GL_FUNCTIONS(HM_GL_SYMBOL)};
    return bind("libOpenGL.so.0", symbols);
  });
}

hm_core::Result<void> load_egl() {
  static LoadOnce once;
  return once.get([] {
    const Symbol symbols[] = {HM_EGL_FUNCTIONS(HM_EGL_SYMBOL)};
    return bind("libEGL.so.1", symbols);
  });
}

}  // namespace hm_window::system_libraries
