/*
 * Draws the launcher's screen with OpenGL from the triangles an ImGui-based canvas produces. A
 * frame goes through run, which paints and records its picture as bytes, then prepare, which
 * uploads the atlas and triangles, then render_pass, then end_frame, which frees replaced
 * textures. Between run and prepare a caller may ask whether the picture repeats the last one
 * drawn, and stop there. Whatever creates, draws or destroys the GL objects needs their context
 * current.
 */
#include "window/overlay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "ui/canvas.hpp"
#include "ui/fonts.hpp"
#include "window/system_libraries.hpp"

namespace hm_window {
namespace {

// Maps points with y down to clip space with y up. On a screen of 400 x 300 points, (0, 0) becomes
// (-1, 1), (200, 150) becomes (0, 0) and (400, 300) becomes (1, -1).
constexpr const char* vertex_source = R"(#version 330 core
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec4 colour;
uniform vec2 screen_size;
out vec2 frag_uv;
out vec4 frag_colour;
void main() {
  frag_uv = uv;
  frag_colour = colour;
  gl_Position = vec4(2.0 * position.x / screen_size.x - 1.0,
                     1.0 - 2.0 * position.y / screen_size.y, 0.0, 1.0);
}
)";

// The atlas holds coverage only: a texel of coverage c is white premultiplied, (c, c, c, c).
constexpr const char* fragment_source = R"(#version 330 core
in vec2 frag_uv;
in vec4 frag_colour;
uniform sampler2D atlas;
out vec4 out_colour;
void main() {
  out_colour = frag_colour * texture(atlas, frag_uv).r;
}
)";

// On success the caller owns the shader and must delete it; on failure it is deleted here and the
// compiler's log becomes the error.
hm_core::Result<GLuint> compile(GLenum kind, const char* source, const char* name) {
  const GLuint shader = gl::CreateShader(kind);
  gl::ShaderSource(shader, 1, &source, nullptr);
  gl::CompileShader(shader);
  GLint ok = GL_FALSE;
  gl::GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint length = 0;
  gl::GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // At least one byte, even if GL reports no log. The zero bytes and newlines at the end are
  // trimmed below, and an empty result is replaced by "no reason given".
  std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
  gl::GetShaderInfoLog(shader, length, nullptr, log.data());
  gl::DeleteShader(shader);
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return hm_core::fail(hm_core::Error(log.empty() ? "no reason given" : log)
                           .context(fmt::format("compiling the {} shader", name)));
}

}  // namespace

struct Overlay::Parts {
  explicit Parts(hm_ui::Canvas c) : canvas(std::move(c)) {}
  // Zero means a name was never created, so this also tidies up a Parts left half built by a
  // failed create.
  ~Parts() {
    for (const GLuint texture : retired) gl::DeleteTextures(1, &texture);
    if (texture != 0) gl::DeleteTextures(1, &texture);
    if (vertices != 0) gl::DeleteBuffers(1, &vertices);
    if (indices != 0) gl::DeleteBuffers(1, &indices);
    if (vertex_array != 0) gl::DeleteVertexArrays(1, &vertex_array);
    if (program != 0) gl::DeleteProgram(program);
  }

  hm_ui::Canvas canvas;
  const ImDrawList* output = nullptr;  // the last frame's triangles, owned by the canvas
  std::uint32_t width = 1, height = 1;
  float scale = 1.0f;

  GLuint program = 0;
  GLint screen_size = -1;
  GLuint vertex_array = 0, vertices = 0, indices = 0;
  GLuint texture = 0;                    // the atlas image in use
  std::uint64_t texture_generation = 0;  // which atlas image it holds; 0 for none
  std::vector<GLuint> retired;           // atlas images to free after the frame

  // What a frame draws, as bytes: the kept frame's and the last pass's.
  std::vector<unsigned char> kept_picture, drawn_picture;
};

namespace {

template <typename T>
void append_bytes(std::vector<unsigned char>& out, const T* data, std::size_t count) {
  // Copies raw memory, so T must have no padding: stray bytes there could make equal frames
  // compare as different.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  out.insert(out.end(), bytes, bytes + count * sizeof(T));
}

// Everything render_pass reads of a frame. Commands are taken field by field, since the
// struct has padding and a callback pointer that draw nothing.
void describe(const Overlay& overlay, std::uint64_t atlas, const ImDrawList* output,
              std::vector<unsigned char>& out) {
  out.clear();
  // Size, scale and atlas generation count as part of the picture because the same triangles come
  // out differently when one of them changes.
  const std::uint32_t size[2] = {overlay.width(), overlay.height()};
  append_bytes(out, size, 2);
  const float scale = overlay.scale();
  append_bytes(out, &scale, 1);
  append_bytes(out, &atlas, 1);
  if (output == nullptr) return;
  for (const ImDrawCmd& cmd : output->CmdBuffer) {
    // The command's texture is not recorded, since render_pass binds the one atlas for all
    // commands.
    const unsigned int counts[3] = {cmd.ElemCount, cmd.IdxOffset, cmd.VtxOffset};
    append_bytes(out, &cmd.ClipRect, 1);
    append_bytes(out, counts, 3);
    const bool callback = cmd.UserCallback != nullptr;
    append_bytes(out, &callback, 1);
  }
  append_bytes(out, output->VtxBuffer.Data, static_cast<std::size_t>(output->VtxBuffer.Size));
  append_bytes(out, output->IdxBuffer.Data, static_cast<std::size_t>(output->IdxBuffer.Size));
}

}  // namespace

hm_core::Result<Overlay> Overlay::create() {
  // A canvas that failed to build is passed on as it is; the other overload adds the context to
  // its error.
  return create(hm_ui::Canvas::create(hm_ui::fonts::definitions()));
}

hm_core::Result<Overlay> Overlay::create(hm_core::Result<hm_ui::Canvas> canvas) {
  constexpr const char* what = "preparing the screen's renderer";
  if (!canvas) return hm_core::fail(std::move(canvas.error()).context(what));
  auto parts = std::make_unique<Parts>(std::move(*canvas));

  auto vertex = compile(GL_VERTEX_SHADER, vertex_source, "vertex");
  if (!vertex) return hm_core::fail(std::move(vertex.error()).context(what));
  auto fragment = compile(GL_FRAGMENT_SHADER, fragment_source, "fragment");
  if (!fragment) {
    // The program does not exist yet, so nothing else would free the vertex shader.
    gl::DeleteShader(*vertex);
    return hm_core::fail(std::move(fragment.error()).context(what));
  }
  parts->program = gl::CreateProgram();
  gl::AttachShader(parts->program, *vertex);
  gl::AttachShader(parts->program, *fragment);
  gl::LinkProgram(parts->program);
  // GL keeps attached shaders until the program is deleted, so dropping our names right after
  // linking is enough on the error path too.
  gl::DeleteShader(*vertex);
  gl::DeleteShader(*fragment);
  GLint linked = GL_FALSE;
  gl::GetProgramiv(parts->program, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    return hm_core::fail(hm_core::Error("the shaders did not link").context(what));
  }
  parts->screen_size = gl::GetUniformLocation(parts->program, "screen_size");
  gl::UseProgram(parts->program);
  // Unit 0 matches the GL_TEXTURE0 that render_pass activates. A uniform is set on the program in
  // use, hence UseProgram first.
  gl::Uniform1i(gl::GetUniformLocation(parts->program, "atlas"), 0);

  gl::GenVertexArrays(1, &parts->vertex_array);
  gl::GenBuffers(1, &parts->vertices);
  gl::GenBuffers(1, &parts->indices);
  // Bound before the rest because the vertex array records the element buffer and the attribute
  // layout; each attribute also remembers the array buffer bound when it is set.
  gl::BindVertexArray(parts->vertex_array);
  gl::BindBuffer(GL_ARRAY_BUFFER, parts->vertices);
  gl::BindBuffer(GL_ELEMENT_ARRAY_BUFFER, parts->indices);
  const auto stride = static_cast<GLsizei>(sizeof(ImDrawVert));
  gl::EnableVertexAttribArray(0);
  gl::VertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  gl::EnableVertexAttribArray(1);
  gl::VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  gl::EnableVertexAttribArray(2);
  // GL_TRUE normalises the four colour bytes to 0..1, so 255 reaches the shader as 1.0.
  gl::VertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride,
                          reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  gl::BindVertexArray(0);
  return Overlay(std::move(parts));
}

Overlay::Overlay(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Overlay::Overlay(Overlay&&) noexcept = default;
Overlay& Overlay::operator=(Overlay&&) noexcept = default;
Overlay::~Overlay() = default;

std::uint32_t Overlay::width() const { return parts_->width; }
std::uint32_t Overlay::height() const { return parts_->height; }
float Overlay::scale() const { return parts_->scale; }

namespace {

// Zero, negative values and NaN all fail the comparison and become 0.001, so render_pass can
// divide by the scale.
float clamped(float scale) { return scale >= 0.001f ? scale : 0.001f; }

// One frame of `screen` for `state` painted into `canvas` on a surface of `width` x `height`
// pixels at `scale` pixels per point.
const ImDrawList& paint(hm_ui::Canvas& canvas, LauncherScreen& screen, const LauncherState& state,
                        std::uint32_t width, std::uint32_t height, float scale) {
  const LauncherLayout layout = LauncherLayout::for_surface(width, height, scale);
  return canvas.frame(layout.rect, clamped(scale),
                      [&](const hm_ui::TextContext& ctx, ImDrawList& shapes) {
                        screen.draw(ctx, state, layout, shapes);
                      });
}

}  // namespace

void Overlay::run(LauncherScreen& screen, const LauncherState& state, std::uint32_t width,
                  std::uint32_t height, float scale) {
  Parts& p = *parts_;
  // Only a pointer to the canvas's own list is kept, so prepare and render_pass use it before the
  // canvas paints again.
  p.output = &paint(p.canvas, screen, state, width, height, scale);
  p.width = width;
  p.height = height;
  p.scale = clamped(scale);
  // Last, because describe reads the size and scale just stored, and because an atlas rebuilt
  // during painting must be counted with its new generation.
  describe(*this, p.canvas.fonts().generation(), p.output, p.kept_picture);
}

// Paints with a throwaway screen and discards the triangles; what remains is what painting left in
// `canvas`, which can afterwards be given to create.
void Overlay::bake_ahead(hm_ui::Canvas& canvas, const LauncherState& state, std::uint32_t width,
                         std::uint32_t height, float scale) {
  LauncherScreen screen;
  paint(canvas, screen, state, width, height, scale);
}

bool Overlay::repeats_last_pass() const {
  const Parts& p = *parts_;
  // Before the first pass there is nothing to repeat. After a run the kept picture is never empty,
  // as it holds at least the size, scale and atlas generation.
  return !p.drawn_picture.empty() && p.kept_picture == p.drawn_picture;
}

void Overlay::prepare() {
  Parts& p = *parts_;
  const hm_ui::fonts::FontSet& fonts = p.canvas.fonts();
  // While the font set has no pixels the generation is not taken over, so the upload is tried
  // again on the next prepare.
  if (fonts.generation() != p.texture_generation && !fonts.pixels().empty()) {
    // A new atlas image: upload it whole; the old one goes once this frame is over.
    if (p.texture != 0) p.retired.push_back(p.texture);
    gl::GenTextures(1, &p.texture);
    gl::BindTexture(GL_TEXTURE_2D, p.texture);
    gl::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl::TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are one byte per texel with no gaps. With GL's default alignment of 4, an atlas 510
    // texels wide would be read as if its rows were 512 bytes apart.
    gl::PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl::PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl::TexImage2D(GL_TEXTURE_2D, 0, GL_R8, fonts.width(), fonts.height(), 0, GL_RED,
                   GL_UNSIGNED_BYTE, fonts.pixels().data());
    p.texture_generation = fonts.generation();
  }
  if (p.output == nullptr) return;
  // The element buffer is part of the vertex array's state, so upload with it bound.
  gl::BindVertexArray(p.vertex_array);
  gl::BindBuffer(GL_ARRAY_BUFFER, p.vertices);
  // Replaces the whole buffer store each frame, so a frame may have more or fewer triangles than
  // the last.
  gl::BufferData(GL_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(p.output->VtxBuffer.Size * sizeof(ImDrawVert)),
                 p.output->VtxBuffer.Data, GL_STREAM_DRAW);
  gl::BufferData(GL_ELEMENT_ARRAY_BUFFER,
                 static_cast<GLsizeiptr>(p.output->IdxBuffer.Size * sizeof(ImDrawIdx)),
                 p.output->IdxBuffer.Data, GL_STREAM_DRAW);
  gl::BindVertexArray(0);
}

void Overlay::render_pass(unsigned framebuffer) {
  Parts& p = *parts_;
  // Remembered as drawn, so the next run can be compared with it. prepare must have uploaded this
  // same frame.
  p.drawn_picture = p.kept_picture;
  gl::BindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  const auto width = static_cast<GLsizei>(p.width);
  const auto height = static_cast<GLsizei>(p.height);
  gl::Viewport(0, 0, width, height);
  // Left on, an sRGB framebuffer would encode the already encoded colours a second time and
  // lighten them.
  gl::Disable(GL_FRAMEBUFFER_SRGB);
  // The scissor box also limits Clear, so a box left over from earlier drawing would leave part of
  // the old picture.
  gl::Disable(GL_SCISSOR_TEST);
  gl::ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  gl::Clear(GL_COLOR_BUFFER_BIT);
  // With no frame or no atlas yet, the result is the opaque black just cleared.
  if (p.output == nullptr || p.texture == 0) return;

  gl::Enable(GL_BLEND);
  gl::BlendEquation(GL_FUNC_ADD);
  // Colours are premultiplied by alpha. Opaque red at coverage 0.5 leaves the shader as (0.5, 0,
  // 0, 0.5), and over white gives (1, 0.5, 0.5).
  gl::BlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  gl::Disable(GL_CULL_FACE);
  gl::Disable(GL_DEPTH_TEST);
  gl::Disable(GL_STENCIL_TEST);
  gl::Enable(GL_SCISSOR_TEST);
  gl::PolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  gl::UseProgram(p.program);
  // The shader works in points: 800 x 600 pixels at scale 2 are 400 x 300 points.
  gl::Uniform2f(p.screen_size, static_cast<float>(p.width) / p.scale,
                static_cast<float>(p.height) / p.scale);
  gl::ActiveTexture(GL_TEXTURE0);
  gl::BindTexture(GL_TEXTURE_2D, p.texture);
  gl::BindVertexArray(p.vertex_array);

  for (const ImDrawCmd& cmd : p.output->CmdBuffer) {
    if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) continue;
    // Clip rectangles are in points with y down; the scissor box is in pixels from the bottom.
    const float x0 = std::max(cmd.ClipRect.x * p.scale, 0.0f);
    const float y0 = std::max(cmd.ClipRect.y * p.scale, 0.0f);
    const float x1 = std::min(cmd.ClipRect.z * p.scale, static_cast<float>(width));
    const float y1 = std::min(cmd.ClipRect.w * p.scale, static_cast<float>(height));
    // Besides saving a draw, this keeps negative sizes from Scissor, which GL rejects, leaving the
    // previous command's box in force.
    if (x1 <= x0 || y1 <= y0) continue;
    // With a height of 600 and scale 2, a clip from y 10 to 50 points covers pixels 20 to 100 from
    // the top, so the box starts at 600 - 100 = 500 and is 80 high.
    gl::Scissor(static_cast<GLint>(x0), static_cast<GLint>(static_cast<float>(height) - y1),
                static_cast<GLsizei>(x1 - x0), static_cast<GLsizei>(y1 - y0));
    // GL wants the index offset in bytes: 300 two-byte indices become 600. VtxOffset is added to
    // each index, so 16-bit indices can reach vertices beyond 65535.
    gl::DrawElementsBaseVertex(
        GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
        sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
        reinterpret_cast<void*>(static_cast<std::uintptr_t>(cmd.IdxOffset * sizeof(ImDrawIdx))),
        static_cast<GLint>(cmd.VtxOffset));
  }
  // Unbound so that a later element buffer binding elsewhere cannot change this vertex array.
  gl::BindVertexArray(0);
  gl::Disable(GL_SCISSOR_TEST);
  gl::Disable(GL_BLEND);
}

// Called after the pass; prepare may have run more than once since the last call, so there can be
// several textures to free.
void Overlay::end_frame() {
  Parts& p = *parts_;
  for (const GLuint texture : p.retired) gl::DeleteTextures(1, &texture);
  p.retired.clear();
}

}  // namespace hm_window
