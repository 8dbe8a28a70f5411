// The system libraries behind the window: SDL2 for the window and its loop, OpenGL (glvnd's
// libOpenGL, no loader) and EGL for drawing. None of them is linked into the program: a start that
// never opens the window (most starts of an up-to-date game) would otherwise load SDL2, Mesa and
// their audio and X libraries, half of everything the process loads, for nothing. Each is opened
// (platform/shared_library.hpp) when the window or the headless device opens, once per process.
//
// Call sites read as the C API without its prefix: sdl::CreateWindow, gl::Clear, egl::Initialize.
// A pointer is null until its library's load has succeeded; nothing here calls one before that.
//
//   load_sdl, load_gl, load_egl   open a library and bind its functions
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include "core/error.hpp"

// clang-format off
// X(name): SDL_name in libSDL2-2.0.so.0.
#define HM_SDL_FUNCTIONS(X) \
  X(CreateSystemCursor) X(CreateWindow) X(DestroyWindow) X(FreeCursor) X(GL_CreateContext) \
  X(GL_DeleteContext) X(GL_GetCurrentContext) X(GL_GetDrawableSize) X(GL_LoadLibrary) \
  X(GL_MakeCurrent) X(GL_ResetAttributes) X(GL_SetAttribute) X(GL_SetSwapInterval) \
  X(GL_SwapWindow) X(GL_UnloadLibrary) X(GetDisplayBounds) X(GetError) X(GetWindowFlags) \
  X(GetWindowSize) X(Init) X(InitSubSystem) X(PollEvent) X(PushEvent) X(Quit) X(RegisterEvents) \
  X(SetCursor) X(SetHint) X(SetHintWithPriority) X(SetWindowHitTest) X(WaitEventTimeout)

// X(name): glname in libOpenGL.so.0.
#define HM_GL_FUNCTIONS(X) \
  X(ActiveTexture) X(AttachShader) X(BindBuffer) X(BindFramebuffer) X(BindTexture) \
  X(BindVertexArray) X(BlendEquation) X(BlendFunc) X(BufferData) X(CheckFramebufferStatus) \
  X(Clear) X(ClearColor) X(ClientWaitSync) X(CompileShader) X(CreateProgram) X(CreateShader) \
  X(DeleteBuffers) X(DeleteFramebuffers) X(DeleteProgram) X(DeleteShader) X(DeleteSync) \
  X(DeleteTextures) X(DeleteVertexArrays) X(Disable) X(DrawElementsBaseVertex) X(Enable) \
  X(EnableVertexAttribArray) X(FenceSync) X(FramebufferTexture2D) X(GenBuffers) \
  X(GenFramebuffers) X(GenTextures) X(GenVertexArrays) X(GetBufferParameteri64v) X(GetError) \
  X(GetFramebufferAttachmentParameteriv) X(GetProgramiv) X(GetShaderInfoLog) X(GetShaderiv) \
  X(GetString) X(GetUniformLocation) X(LinkProgram) X(MapBufferRange) X(PixelStorei) \
  X(PolygonMode) X(ReadBuffer) X(ReadPixels) X(Scissor) X(ShaderSource) X(TexImage2D) \
  X(TexParameteri) X(Uniform1i) X(Uniform2f) X(UnmapBuffer) X(UseProgram) \
  X(VertexAttribPointer) X(Viewport)

// X(name): eglname in libEGL.so.1.
#define HM_EGL_FUNCTIONS(X) \
  X(BindAPI) X(CreateContext) X(DestroyContext) X(GetError) X(GetPlatformDisplay) X(Initialize) \
  X(MakeCurrent)
// clang-format on

namespace hm_window {

namespace sdl {
#define HM_POINTER(name) inline decltype(&::SDL_##name) name = nullptr;
HM_SDL_FUNCTIONS(HM_POINTER)
#undef HM_POINTER
}  // namespace sdl

namespace gl {
#define HM_POINTER(name) inline decltype(&::gl##name) name = nullptr;
HM_GL_FUNCTIONS(HM_POINTER)
#undef HM_POINTER
}  // namespace gl

namespace egl {
#define HM_POINTER(name) inline decltype(&::egl##name) name = nullptr;
HM_EGL_FUNCTIONS(HM_POINTER)
#undef HM_POINTER
}  // namespace egl

namespace system_libraries {

// Opens each library on the first call and binds its functions; every later call, from any
// thread, returns the first one's answer without trying again. Fails with "{soname} could not
// be loaded: {the loader's reason}" or "{soname} has no {symbol}".
hm_core::Result<void> load_sdl();  // libSDL2-2.0.so.0
hm_core::Result<void> load_gl();   // libOpenGL.so.0
hm_core::Result<void> load_egl();  // libEGL.so.1

}  // namespace system_libraries
}  // namespace hm_window
