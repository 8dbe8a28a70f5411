#include "window/system_libraries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace hm_window::system_libraries {
namespace {

// Every function the window calls is in the library this machine has: a name misspelt in a list,
// or one the system's library lacks, fails here rather than when a player's window opens.
TEST(SystemLibraries, EachLoadsAndBindsEveryFunctionTheWindowCalls) {
  struct Case {
    const char* library;
    hm_core::Result<void> (*load)();
  };
  for (const Case c : {Case{"SDL2", load_sdl}, Case{"GL", load_gl}, Case{"EGL", load_egl}}) {
    auto loaded = c.load();
    ASSERT_TRUE(loaded) << c.library << ": " << loaded.error().to_string();
    EXPECT_TRUE(c.load()) << c.library << ": a second load answers as the first";
  }
#define HM_EXPECT_BOUND(space, name) EXPECT_NE(space::name, nullptr) << #space "::" #name;
#define HM_SDL(name) HM_EXPECT_BOUND(sdl, name)
#define HM_GL(name) HM_EXPECT_BOUND(gl, name)
#define HM_EGL(name) HM_EXPECT_BOUND(egl, name)
  HM_SDL_FUNCTIONS(HM_SDL)
  HM_GL_FUNCTIONS(HM_GL)
  HM_EGL_FUNCTIONS(HM_EGL)
}

}  // namespace
}  // namespace hm_window::system_libraries
