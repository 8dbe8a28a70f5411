/*
 * Draws one frame of the launcher's screen from sample data, without a window, and saves it as a
 * PNG. run takes the path and stage from the command line and passes them to render, which opens a
 * Device, draws into a Target texture, copies the pixels back, turns them top row first, then
 * encodes and writes them. Opening the Device makes its OpenGL context current on the calling
 * thread, and the GL calls that follow depend on it, so it must outlive the objects made in it.
 * Failures travel up as Results with context added on the way, and run turns them into an Outcome.
 */
#include "launcher/shot.hpp"

// Must come before the GL headers: it makes glext.h declare the newer functions, such as the
// framebuffer and fence calls, that are called directly below.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <fmt/format.h>
#include <png.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.hpp"
#include "launcher/demo.hpp"
#include "launcher/overlay.hpp"
#include "launcher/screen.hpp"

namespace hollowmere_launcher::shot {
namespace {

constexpr std::string_view gpu_target = "hollowmere_launcher::gpu";
constexpr std::string_view shot_target = "hollowmere_launcher::shot";

// Codes outside the list are shown in hexadecimal. eglGetError resets the stored error as it reads
// it, so callers fetch it once, straight after the failing call.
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

std::string gl_error_name(GLenum code) {
  switch (code) {
    // Worded to fit the end of a caller's message, for when a call failed but left no error
    // behind.
    case GL_NO_ERROR:
      return "no error reported";
    case GL_INVALID_ENUM:
      return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE:
      return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION:
      return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION:
      return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY:
      return "GL_OUT_OF_MEMORY";
  }
  return fmt::format("GL error {:#x}", code);
}

std::string gl_string(GLenum name) {
  // glGetString returns null on an error, and a std::string must not be built from null.
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? text : "unknown";
}

// The texture a shot is drawn into, as a framebuffer. RGBA8: the bytes a linear view of an
// sRGB image would hold, since nothing encodes on the way in.
struct Target {
  // Zero means not created yet, so an early return from render deletes just what had been made.
  GLuint texture = 0;
  GLuint framebuffer = 0;
  GLuint readback = 0;
  // Needs the context that made these names to be current still.
  ~Target() {
    if (readback != 0) glDeleteBuffers(1, &readback);
    if (framebuffer != 0) glDeleteFramebuffers(1, &framebuffer);
    if (texture != 0) glDeleteTextures(1, &texture);
  }
};

// The PNG of `rgba` (top row first), in memory.
hm_core::Result<std::vector<unsigned char>> encode(const std::vector<unsigned char>& rgba) {
  png_image image;
  // The simplified libpng interface requires the structure zeroed, its opaque pointer included,
  // before the version is set.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // Encoding takes two passes: the first finds the size, the second fills a buffer of that size.
  // The first call is a macro that takes the address of its arguments itself, hence no ampersands.
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) {
    return hm_core::fail(image.message[0] != '\0' ? image.message : "the PNG encoder failed");
  }
  std::vector<unsigned char> png(size);
  // A row stride of 0 means tightly packed rows. The image is read through a bare pointer, so rgba
  // must hold width * height * 4 bytes; render checks that first.
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) {
    return hm_core::fail(image.message[0] != '\0' ? image.message : "the PNG encoder failed");
  }
  // The call sets size to the bytes actually written.
  png.resize(size);
  return png;
}

hm_core::Result<void> write_file(const std::filesystem::path& path,
                                 const std::vector<unsigned char>& bytes) {
  // An existing file of that name is emptied first.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return hm_core::fail(std::strerror(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Saved before fclose, which may change errno. Buffered bytes can also fail to reach the disk at
  // closing, so that result is checked too, with a failed write taking precedence.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written) return hm_core::fail(std::strerror(write_errno));
  if (!closed) return hm_core::fail(std::strerror(errno));
  return {};
}

}  // namespace

// Compares the text after the last dot without regard to case: "shot.PNG" and "a.b.png" pass,
// "shot.jpeg" fails on length. ".png" is refused, as its dot is at position 0 and no name comes
// before it.
bool names_png(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (extension.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
    // ASCII.
    if (std::tolower(static_cast<unsigned char>(extension[i])) != "png"[i]) return false;
  }
  return true;
}

// ---- Device -------------------------------------------------------------------------------

struct Device::Parts {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::string adapter;
  std::string backend;

  ~Parts() {
    // The display is stored once initialised, so an empty one means there is nothing to undo. The
    // context is released before it is destroyed, since EGL postpones destroying a context that is
    // still current.
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    // The display is not terminated: EGL hands every caller the same display for a platform, so
    // terminating it would pull it from under any other context on it.
  }
};

hm_core::Result<Device> Device::open(std::string_view label) {
  auto parts = std::make_unique<Parts>();
  // Mesa's surfaceless platform needs neither a display server nor a GPU: with no render node
  // it falls back to llvmpipe. Mesa's own variables (LIBGL_ALWAYS_SOFTWARE, ...) still apply.
  EGLDisplay display =
      eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  EGLint major = 0, minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
    return hm_core::fail("this machine offers no GPU adapter to render the screenshot on");
  }
  // From here on, any early return lets the Parts destructor clean up.
  parts->display = display;

  const std::string requesting = fmt::format("requesting the {} device", label);
  // EGL starts out bound to OpenGL ES, so without this the context request below would be for the
  // wrong API.
  if (!eglBindAPI(EGL_OPENGL_API)) {
    return hm_core::fail(
        hm_core::Error(fmt::format("EGL offers no OpenGL: {}", egl_error_name(eglGetError())))
            .context(requesting));
  }
  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                               3,
                               EGL_CONTEXT_MINOR_VERSION,
                               3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK,
                               EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_NONE};
  // No framebuffer configuration is chosen because nothing is drawn to an EGL surface; the pixels
  // go to a framebuffer object. The same reason lets the context be made current without surfaces.
  parts->context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (parts->context == EGL_NO_CONTEXT) {
    return hm_core::fail(
        hm_core::Error(fmt::format("no OpenGL 3.3 core context: {}", egl_error_name(eglGetError())))
            .context(requesting));
  }
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, parts->context)) {
    return hm_core::fail(hm_core::Error(fmt::format("the context cannot be made current: {}",
                                                    egl_error_name(eglGetError())))
                             .context(requesting));
  }
  // These strings can be read only while a context is current, so they are fetched last and kept
  // as copies.
  parts->adapter = gl_string(GL_RENDERER);
  parts->backend = gl_string(GL_VERSION);
  return Device(std::move(parts));
}

// The members are defined here, where Parts is complete, because unique_ptr needs the full type to
// delete it. A moved-from Device holds null, so its accessors must not be called.
Device::Device(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Device::Device(Device&&) noexcept = default;
Device& Device::operator=(Device&&) noexcept = default;
Device::~Device() = default;
const std::string& Device::adapter() const { return parts_->adapter; }
const std::string& Device::backend() const { return parts_->backend; }

// ---- Render -------------------------------------------------------------------------------

hm_core::Result<void> render(const std::filesystem::path& path, Stage stage) {
  // Checked first, so a wrong name costs no GPU work and creates no folder.
  if (!names_png(path)) {
    return hm_core::fail(
        fmt::format("{} does not name a PNG, which is what a shot is written as", path.string()));
  }

  auto device = Device::open("hollowmere launcher screenshot");
  if (!device) return hm_core::fail(std::move(device.error()));
  hm_core::log::info(gpu_target, "adapter: {} (OpenGL {})", device->adapter(), device->backend());

  // Declared outside the block so the pixels outlive the GL objects they are copied from.
  std::vector<unsigned char> rgba;
  {
    // GL objects go before the device that holds them.
    Target target;
    glGenTextures(1, &target.texture);
    glBindTexture(GL_TEXTURE_2D, target.texture);
    // The null pointer reserves storage without uploading anything.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &target.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, target.framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target.texture, 0);
    if (const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        status != GL_FRAMEBUFFER_COMPLETE) {
      return hm_core::fail(
          hm_core::Error(fmt::format("the framebuffer is incomplete ({:#x})", status))
              .context("creating the shot's render target"));
    }

    // Declared after target, so it is destroyed first, while the framebuffer and the context still
    // exist.
    auto overlay = Overlay::create();
    if (!overlay) return hm_core::fail(std::move(overlay.error()));
    LauncherScreen screen;
    overlay->run(screen, demo::sample(stage), width, height, scale);
    overlay->prepare();
    overlay->render_pass(target.framebuffer);
    overlay->end_frame();

    // Read back through a buffer with rows padded to 256 bytes, as copies to buffers want.
    constexpr std::size_t row = width * 4;
    // Rounds up to a multiple of 256. A width of 100 would give a row of 400 bytes, (400 + 255) /
    // 256 = 2 and a padded row of 512; a row of exactly 256 stays 256.
    constexpr std::size_t padded_row = (row + 255) / 256 * 256;
    constexpr std::size_t buffer_size = padded_row * height;
    glGenBuffers(1, &target.readback);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, target.readback);
    glBufferData(GL_PIXEL_PACK_BUFFER, buffer_size, nullptr, GL_STREAM_READ);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Counted in pixels, not bytes, hence the division by 4: 512 bytes are 128 pixels. The
    // alignment of 1 adds no further padding.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(padded_row / 4));
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // With a pack buffer bound, the last argument is an offset into that buffer, so null means its
    // start.
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);

    const GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The flush flag submits the fence itself; without it the wait could be for a command never
    // sent. The limit is in nanoseconds, so 60'000'000'000 is 60 seconds.
    const GLenum waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 60'000'000'000ull);
    // Deleted before the result is examined, so the early returns need not do it.
    glDeleteSync(fence);
    if (waited == GL_TIMEOUT_EXPIRED) {
      return hm_core::fail("waiting for the shot to finish: the GPU took more than a minute");
    }
    if (waited == GL_WAIT_FAILED) {
      return hm_core::fail(
          fmt::format("waiting for the shot to finish: {}", gl_error_name(glGetError())));
    }

    GLint64 mapped_size = 0;
    glGetBufferParameteri64v(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &mapped_size);
    const auto* mapped = static_cast<const unsigned char*>(glMapBufferRange(
        GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(buffer_size), GL_MAP_READ_BIT));
    if (mapped == nullptr) {
      return hm_core::fail(
          fmt::format("mapping the readback buffer: {}", gl_error_name(glGetError())));
    }
    // OpenGL counts rows from the bottom; the picture's first row is the top one.
    const std::size_t rows =
        static_cast<std::size_t>(std::max<GLint64>(mapped_size, 0)) / padded_row;
    rgba.reserve(row * rows);
    // The index is unsigned, so it is tested before it is lowered: 3 rows give 2, 1, 0, and no
    // rows give no pass. Copying row bytes from each padded row leaves the padding behind.
    for (std::size_t y = rows; y-- > 0;) {
      rgba.insert(rgba.end(), mapped + y * padded_row, mapped + y * padded_row + row);
    }
    // The mapped pointer is invalid after this, so the copy has to be finished.
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  }
  // Guards encode, which would otherwise read past the end of a short buffer.
  if (rgba.size() < std::size_t{width} * height * 4) {
    return hm_core::fail("the shot read back the wrong number of bytes");
  }

  // A bare file name has no folder part, and there is then nothing to make. Folders that exist
  // already are no error.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code code;
    std::filesystem::create_directories(parent, code);
    if (code)
      return hm_core::fail(hm_core::system_error(fmt::format("making {}", parent.string()), code));
  }
  const std::string writing = fmt::format("writing {}", path.string());
  auto png = encode(rgba);
  if (!png) return hm_core::fail(std::move(png.error()).context(writing));
  if (auto written = write_file(path, *png); !written) {
    return hm_core::fail(std::move(written.error()).context(writing));
  }
  hm_core::log::info(shot_target, "wrote {} ({} by {})", path.string(), width, height);
  return {};
}

Outcome run(const CommandLine& command_line) {
  // Without a requested screenshot there is nothing to do, which counts as success.
  if (!command_line.screenshot) return Outcome::success();
  auto rendered = render(*command_line.screenshot, command_line.at);
  // Ends with status 1, so the error is not put in a message box.
  if (!rendered) return Outcome::failure(std::move(rendered.error()));
  return Outcome::success();
}

}  // namespace hollowmere_launcher::shot
