// The screen's drawing vocabulary over Dear ImGui's shape list (ImDrawList): a background veil,
// a soft glow, shadowed lines with round ends, a line whose colour fades along its length, and
// shadowed single-line and wrapped text. Everything here only appends to the caller's list.
//
// Coordinates are points with y pointing down. Colours are premultiplied RGBA bytes; the
// renderer blends them as such (one plus one-minus-source-alpha).
#pragma once

#include <imgui.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

namespace hm_ui {

namespace fonts {
class FontSet;
}

// Four premultiplied bytes. Transparent is all zero.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;

  constexpr ImU32 packed() const { return IM_COL32(r, g, b, a); }
  static constexpr Colour unpacked(ImU32 c) {
    return {static_cast<std::uint8_t>(c >> IM_COL32_R_SHIFT),
            static_cast<std::uint8_t>(c >> IM_COL32_G_SHIFT),
            static_cast<std::uint8_t>(c >> IM_COL32_B_SHIFT),
            static_cast<std::uint8_t>(c >> IM_COL32_A_SHIFT)};
  }
  friend constexpr bool operator==(Colour, Colour) = default;
};

// Every channel multiplied by `factor`, rounded half up and kept within 0..255.
Colour scaled(Colour colour, float factor);
// What every shadowed primitive draws beneath itself: (7, 9, 12) at 78 % of the colour's alpha,
// premultiplied; transparent when that alpha rounds to 0.
Colour shadow_of(Colour colour);
// Shadows sit this far below what casts them, in points.
inline constexpr float shadow_offset = 0.8f;

struct Rect {
  float min_x = 0, min_y = 0, max_x = 0, max_y = 0;

  float width() const { return max_x - min_x; }
  float height() const { return max_y - min_y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Pen {
  float width = 1.0f;  // points
  Colour colour;
  bool shadow = false;
};

enum class Face : std::uint8_t { Text = 0, Display = 1 };
// The font family a face draws with: "text" or "display".
std::string_view family(Face face);

struct Label {
  std::string_view text;  // UTF-8, owned by the caller
  float size = 12.0f;     // points: the height of one line
  Colour colour;
  Face face = Face::Text;
};

enum class Align : std::uint8_t { Start, Centre, End };
struct Anchor {
  Align horizontal = Align::Start;
  Align vertical = Align::Start;
};

// The drawing layer's font set and the frame's pixels per point, handed in by the caller.
struct TextContext {
  fonts::FontSet* fonts = nullptr;
  float pixels_per_point = 1.0f;
};

// The background of `rect`: a filled rectangle in `fill` and a glow of `centre` at its centre
// with radius 0.32 x its width, both scaled by `opacity`. The caller's palette owns the colours.
void veil(Rect rect, ImDrawList& shapes, float opacity, Colour fill, Colour centre);

// A disc at (cx, cy) fading linearly from `colour` in the middle to nothing at `radius`: one
// mesh of 49 vertices and 48 triangles. Nothing when radius <= 0.
void glow(Colour colour, ImDrawList& shapes, float cx, float cy, float radius);

// The gradient polyline: a mesh of two vertices per point, coloured along the line's length
// from `from` to `to`, with a round end of each colour. Nothing with fewer than 2 points.
// Zero-length segments contribute zero normals, never NaN.
void ribbon(std::span<const ImVec2> points, Colour from, Colour to, ImDrawList& shapes,
            float width);

// Round ends for an open polyline of at least 2 points: a filled circle of radius width / 2 at
// the first and at the last point. Closed lines get none.
void cap_ends(std::span<const ImVec2> points, bool closed, Colour colour, ImDrawList& shapes,
              float width);

// Lines with optional shadows. Keeps one scratch buffer for the shadow copies, so drawing
// allocates nothing once it has grown. Not shared between threads.
class Marks {
 public:
  // A polyline in the pen's colour and width with round ends (open lines), under a shadow copy
  // 1.4 points wider when the pen asks for one. Nothing with fewer than 2 points.
  void stroke(std::span<const ImVec2> points, bool closed, const Pen& pen, ImDrawList& shapes);
  // A ribbon from the pen's colour to `end`, over its shadow when the pen asks for one.
  // Nothing with fewer than 2 points or a pen width <= 0.
  void fade(std::span<const ImVec2> points, const Pen& pen, Colour end, ImDrawList& shapes);

 private:
  std::span<const ImVec2> shadow_copy(std::span<const ImVec2> points);
  std::vector<ImVec2> scratch_;
};

// One line of text placed by `anchor` at (x, y), over its shadow. Returns the rectangle the
// text occupies. Draws nothing (and returns an empty rectangle at the anchor point) when the
// face's family has no font.
Rect text(const TextContext& ctx, Anchor anchor, const Label& label, ImDrawList& shapes, float x,
          float y);

// Text wrapped to `wrap_width` with every line centred on `cx` and the first line's top at
// `top`, over its shadow. A word wider than the line is cut wherever it has to be. Only the
// lines whose bottom stays at or above `bottom` are drawn, and always the first; when lines are
// left out, the last one drawn ends with an ellipsis ("…", or "..." where the face has no
// such glyph), shortened so that it still fits the wrap width. Returns the rectangle of what is
// drawn, centred on cx.
Rect text_wrapped(const TextContext& ctx, const Label& label, ImDrawList& shapes, float cx,
                  float top, float wrap_width,
                  float bottom = std::numeric_limits<float>::infinity());

// Dear ImGui fades anti-aliased edges by dropping a colour's alpha and keeping its other
// channels, which reads as straight alpha. For premultiplied blending an invisible vertex must
// be all zero: this clears the colour of every vertex from `first_vertex` on whose alpha is 0.
void premultiply_fringes(ImDrawList& shapes, int first_vertex = 0);

}  // namespace hm_ui
