// Sections: the adapter (what renders, and its log line), then the framebuffer the headless
// device draws into.
#include "window/gpu.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/log.hpp"
#include "window/system_libraries.hpp"

namespace hm_window::gpu {

// ---------------------------------------------------------------------------------------------
// The adapter

namespace {

// GL returns a null pointer for a string it cannot give, and building a std::string from null is
// undefined.
std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(gl::GetString(name));
  return text != nullptr ? text : "unknown";
}

}  // namespace

Adapter current_adapter() {
  Adapter adapter{.name = gl_string(GL_RENDERER), .backend = "OpenGL " + gl_string(GL_VERSION)};
  adapter.device_type = "gpu";
  // Searched for anywhere in the name, as GL_RENDERER carries more around it, such as the LLVM
  // version.
  for (const std::string_view software : {"llvmpipe", "softpipe", "swrast"}) {
    if (adapter.name.find(software) != std::string::npos) adapter.device_type = "cpu";
  }
  return adapter;
}

void log_adapter(const Adapter& adapter, AdapterLine line) {
  constexpr std::string_view kTarget = "hollowmere_launcher::gpu";
  if (line == AdapterLine::window) {
    hm_core::log::info(kTarget, "adapter: {} ({}, {})", adapter.name, adapter.backend,
                       adapter.device_type);
  } else {
    hm_core::log::info(kTarget, "adapter: {} ({})", adapter.name, adapter.backend);
  }
}

std::string gl_error_name(std::uint32_t code) {
  switch (code) {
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

// ---------------------------------------------------------------------------------------------
// Framebuffer

struct Framebuffer::Parts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 0 is never a name GL hands out, so it marks what was not yet created.
  GLuint texture = 0;
  GLuint framebuffer = 0;

  // Framebuffer::create fills the names in as it goes, so this also releases them when it returns
  // early with an error. The context they were made in must still be current.
  ~Parts() {
    if (framebuffer != 0) gl::DeleteFramebuffers(1, &framebuffer);
    if (texture != 0) gl::DeleteTextures(1, &texture);
  }
};

hm_core::Result<Framebuffer> Framebuffer::create(std::uint32_t width, std::uint32_t height) {
  auto parts = std::make_unique<Parts>();
  parts->width = width;
  parts->height = height;
  gl::GenTextures(1, &parts->texture);
  gl::BindTexture(GL_TEXTURE_2D, parts->texture);
  // The null pointer reserves storage without filling it: the pixels are undefined until something
  // draws or clears.
  gl::TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  gl::GenFramebuffers(1, &parts->framebuffer);
  gl::BindFramebuffer(GL_FRAMEBUFFER, parts->framebuffer);
  gl::FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, parts->texture, 0);
  if (const GLenum status = gl::CheckFramebufferStatus(GL_FRAMEBUFFER);
      status != GL_FRAMEBUFFER_COMPLETE) {
    return hm_core::fail(
        hm_core::Error(fmt::format("the framebuffer is incomplete ({:#x})", status))
            .context("creating the offscreen render target"));
  }
  return Framebuffer(std::move(parts));
}

Framebuffer::Framebuffer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defaulted here and not in the header, where Parts is incomplete and unique_ptr could not delete
// it. A moved-from object holds no parts, so its accessors must not be called.
Framebuffer::Framebuffer(Framebuffer&&) noexcept = default;
Framebuffer& Framebuffer::operator=(Framebuffer&&) noexcept = default;
Framebuffer::~Framebuffer() = default;
unsigned Framebuffer::id() const { return parts_->framebuffer; }
std::uint32_t Framebuffer::width() const { return parts_->width; }
std::uint32_t Framebuffer::height() const { return parts_->height; }

hm_core::Result<std::vector<unsigned char>> Framebuffer::read_back() const {
  // Read back through a buffer with rows padded to 256 bytes, as copies to buffers want.
  const std::size_t row = std::size_t{parts_->width} * 4;
  // Rounds up to the next multiple of 256: 148 bytes become 256, while 2560 stay 2560.
  const std::size_t padded_row = (row + 255) / 256 * 256;
  const std::size_t buffer_size = padded_row * parts_->height;
  // Deletes the buffer on each way out of the function, the early failures included.
  struct Buffer {
    GLuint name = 0;
    ~Buffer() {
      if (name != 0) gl::DeleteBuffers(1, &name);
    }
  } readback;
  gl::BindFramebuffer(GL_FRAMEBUFFER, parts_->framebuffer);
  gl::GenBuffers(1, &readback.name);
  gl::BindBuffer(GL_PIXEL_PACK_BUFFER, readback.name);
  gl::BufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(buffer_size), nullptr,
                 GL_STREAM_READ);
  gl::PixelStorei(GL_PACK_ALIGNMENT, 1);
  // Counted in pixels, not bytes; the padded row is a multiple of 256 and so divides evenly by 4.
  gl::PixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(padded_row / 4));
  gl::ReadBuffer(GL_COLOR_ATTACHMENT0);
  // With a pack buffer bound, the last argument is an offset into it, so null means its start and
  // not client memory.
  gl::ReadPixels(0, 0, static_cast<GLsizei>(parts_->width), static_cast<GLsizei>(parts_->height),
                 GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  // The row length is context state and would skew later reads in the same context.
  gl::PixelStorei(GL_PACK_ROW_LENGTH, 0);

  // Placed after the read, so its signal covers the copy into the buffer as well as the drawing
  // before it. The flush bit sends the fence to the GPU; otherwise the wait could run its full 60
  // s.
  const GLsync fence = gl::FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  const GLenum waited = gl::ClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 60'000'000'000ull);
  gl::DeleteSync(fence);
  if (waited == GL_TIMEOUT_EXPIRED) {
    // Left bound, the buffer would catch later pixel reads meant for client memory.
    gl::BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return hm_core::fail("waiting for the shot to finish: the GPU took more than a minute");
  }
  if (waited == GL_WAIT_FAILED) {
    gl::BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return hm_core::fail(
        fmt::format("waiting for the shot to finish: {}", gl_error_name(gl::GetError())));
  }

  GLint64 mapped_size = 0;
  gl::GetBufferParameteri64v(GL_PIXEL_PACK_BUFFER, GL_BUFFER_SIZE, &mapped_size);
  const auto* mapped = static_cast<const unsigned char*>(gl::MapBufferRange(
      GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(buffer_size), GL_MAP_READ_BIT));
  if (mapped == nullptr) {
    const std::string reason = gl_error_name(gl::GetError());
    gl::BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return hm_core::fail(fmt::format("mapping the readback buffer: {}", reason));
  }
  // OpenGL counts rows from the bottom; the picture's first row is the top one.
  const std::size_t rows = static_cast<std::size_t>(std::max<GLint64>(mapped_size, 0)) / padded_row;
  std::vector<unsigned char> rgba;
  rgba.reserve(row * rows);
  // Counts down with an unsigned index: the test comes before the decrement, so the body sees rows
  // - 1 to 0 and zero rows end the loop at once. Each copy takes the pixels and leaves the padding
  // behind.
  for (std::size_t y = rows; y-- > 0;) {
    rgba.insert(rgba.end(), mapped + y * padded_row, mapped + y * padded_row + row);
  }
  // The mapped pointer is invalid from here on, so the copy has to be complete.
  gl::UnmapBuffer(GL_PIXEL_PACK_BUFFER);
  gl::BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return rgba;
}

}  // namespace hm_window::gpu
