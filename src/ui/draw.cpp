/*
 * Turns lines, glows and labels into vertices and indices at the end of a Dear ImGui draw list, in
 * premultiplied colours. Glows and ribbons write their own meshes, because their colour varies
 * from vertex to vertex; plain strokes use the library's polylines. Text first picks a baked font,
 * then is measured and placed, and last is painted on the pixel grid. Shadows go into the list
 * before what casts them, since later triangles cover earlier ones. Edges that the library fades
 * out need the final pass over the vertices before a premultiplied renderer draws them.
 */
#include "ui/draw.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "ui/fonts.hpp"

namespace hm_ui {
namespace {

constexpr float tiny = 1.0f / (1 << 23);  // 2^-23: below this a length counts as zero

// Drops the fraction, so callers round first, each in its own way; values outside 0..255 are
// clamped before the cast, which would otherwise be undefined.
std::uint8_t channel(double value) {
  if (!(value > 0.0)) return 0;  // also NaN
  return static_cast<std::uint8_t>(std::min(value, 255.0));
}

// The direction turned by a quarter: a segment running right, (1, 0), gives (0, 1), which points
// down the screen. The negated test also sends a NaN length to the zero normal.
ImVec2 unit_normal(ImVec2 from, ImVec2 to) {
  const float dx = to.x - from.x;
  const float dy = to.y - from.y;
  const float length = std::sqrt(dx * dx + dy * dy);
  if (!(length >= tiny)) return {0.0f, 0.0f};
  return {-dy / length, dx / length};
}

float distance(ImVec2 a, ImVec2 b) { return std::hypot(b.x - a.x, b.y - a.y); }

Colour mix(Colour from, Colour to, float t) {
  auto one = [t](std::uint8_t a, std::uint8_t b) {
    return channel(std::round(a + static_cast<double>(t) * (static_cast<int>(b) - a)));
  };
  return {one(from.r, to.r), one(from.g, to.g), one(from.b, to.b), one(from.a, to.a)};
}

// A laid-out font for a label: the baked font and the size to draw it at.
struct Setting {
  const ImFont* font = nullptr;
  float size = 0.0f;
};

// The fallback of 1 covers zero, negative and NaN scales, so that callers can divide by the
// result.
float points_to_pixels(const TextContext& ctx) {
  return ctx.pixels_per_point > 0.0f ? ctx.pixels_per_point : 1.0f;
}

// Returns a null font when there is no font set, no positive size or no font for the family;
// callers must test for it before measuring.
Setting setting(const TextContext& ctx, const Label& label) {
  if (ctx.fonts == nullptr || !(label.size > 0.0f)) return {};
  const float ppp = points_to_pixels(ctx);
  const float pixels = label.size * ppp;
  const ImFont* font = ctx.fonts->font(family(label.face), pixels);
  if (font == nullptr) return {};
  ctx.fonts->cover(label.text);  // characters beyond the base ranges are baked for next time
  // At the baked size exactly, glyphs land one to one on pixels; a stand-in size is scaled.
  if (std::lround(font->FontSize) == fonts::FontSet::baked_size(pixels)) {
    // The size is turned back from whole baked pixels, so it can differ a little from the label's:
    // a font baked at 16 pixels and shown at 1.25 pixels per point is drawn at 12.8 points.
    return {font, font->FontSize / ppp};
  }
  return {font, label.size};
}

// Paints one run of text with its top-left corner at the pixel nearest (x, y). Dear ImGui
// floors the position to whole points, which at two pixels a point is a pixel off; the glyphs
// are moved onto the pixel grid afterwards.
void paint(ImDrawList& shapes, const Setting& set, float ppp, float x, float y, Colour colour,
           const char* begin, const char* end) {
  if (colour.a == 0 || begin == end) return;
  // At two pixels per point, x = 10.3 is pixel 20.6, rounded to 21, which is 10.5 points. AddText
  // floors that to 10, and the 0.5 left over is added to the new vertices below.
  const float sx = std::round(x * ppp) / ppp;
  const float sy = std::round(y * ppp) / ppp;
  // Marks where this run's vertices start, so the shift leaves alone everything already in the
  // list.
  const int first = shapes.VtxBuffer.Size;
  shapes.AddText(set.font, set.size, ImVec2(sx, sy), colour.packed(), begin, end);
  const float dx = sx - std::floor(sx);
  const float dy = sy - std::floor(sy);
  if (dx == 0.0f && dy == 0.0f) return;
  for (int i = first; i < shapes.VtxBuffer.Size; ++i) {
    shapes.VtxBuffer[i].pos.x += dx;
    shapes.VtxBuffer[i].pos.y += dy;
  }
}

// A limit of FLT_MAX and a wrap width of 0 turn off cutting and wrapping, so this is the full
// width of the run.
float line_width(const Setting& set, const char* begin, const char* end) {
  return set.font->CalcTextSizeA(set.size, FLT_MAX, 0.0f, begin, end).x;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Judges by the first byte alone: 0xE2 starts three bytes. A stray continuation byte counts as
// one, so a caller stepping through malformed text still moves on.
int utf8_length(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The start of the character that ends just before `end`, never before `begin`.
const char* previous_character(const char* begin, const char* end) {
  // Steps back at least one byte, so `end` must lie after `begin`. For the bytes C3 A9 it passes
  // A9, a continuation byte, and stops at C3.
  do --end;
  while (end > begin && (static_cast<unsigned char>(*end) & 0xC0) == 0x80);
  return end;
}

// How many lines `height` high fit between `top` and `bottom`: always the first, and no limit
// when there is no bottom to speak of. Reckoned as the drawn rectangle's bottom is, so that a
// text made to fit exactly does.
std::size_t lines_within(float top, float bottom, float height) {
  // With top 10, bottom 46 and height 12 the room is 3 lines. An infinite bottom fails the next
  // test and means no limit; a bottom above the top still gives one line.
  const double room = std::floor((static_cast<double>(bottom) - top) / height);
  if (!(room < 1e6)) return std::numeric_limits<std::size_t>::max();  // also NaN
  // The estimate is made in double but the drawn rectangle in float, so the two loops below move
  // the count until it agrees with the float sum.
  const auto fits = [&](std::size_t n) { return top + height * static_cast<float>(n) <= bottom; };
  std::size_t n = room >= 1.0 ? static_cast<std::size_t>(room) : 1;
  while (n > 1 && !fits(n)) --n;
  while (fits(n + 1)) ++n;
  return n;
}

}  // namespace

Colour scaled(Colour colour, float factor) {
  auto one = [factor](std::uint8_t c) {
    return channel(std::floor(static_cast<double>(c) * factor + 0.5));
  };
  return {one(colour.r), one(colour.g), one(colour.b), one(colour.a)};
}

// Only the alpha of the colour matters. An opaque colour gives alpha 199 and, after
// premultiplying, (5, 7, 9).
Colour shadow_of(Colour colour) {
  const long alpha = std::lround(colour.a * 199.0 / 255.0);
  if (alpha == 0) return {};
  auto one = [alpha](int c) { return channel(std::round(c * static_cast<double>(alpha) / 255.0)); };
  return {one(7), one(9), one(12), static_cast<std::uint8_t>(alpha)};
}

std::string_view family(Face face) { return face == Face::Display ? "display" : "text"; }

void veil(Rect rect, ImDrawList& shapes, float opacity, Colour fill, Colour centre) {
  shapes.AddRectFilled(ImVec2(rect.min_x, rect.min_y), ImVec2(rect.max_x, rect.max_y),
                       scaled(fill, opacity).packed());
  // The radius follows the width alone: a rectangle 1000 points wide gets a radius of 320, so the
  // glow passes its top and bottom edges when it is less than 640 high.
  glow(scaled(centre, opacity), shapes, (rect.min_x + rect.max_x) * 0.5f,
       (rect.min_y + rect.max_y) * 0.5f, 0.64f * rect.width() * 0.5f);
}

void glow(Colour colour, ImDrawList& shapes, float cx, float cy, float radius) {
  if (!(radius > 0.0f)) return;
  constexpr int rim = 48;
  // The counts must match the writes below exactly: 48 triangles of 3 indices, and 48 rim vertices
  // plus the centre.
  shapes.PrimReserve(rim * 3, rim + 1);
  const ImVec2 uv = shapes._Data->TexUvWhitePixel;
  // Read after the reservation, which can start a new vertex offset and set this index back to 0,
  // and before the first write, which advances it.
  const auto centre = static_cast<unsigned>(shapes._VtxCurrentIdx);
  shapes.PrimWriteVtx(ImVec2(cx, cy), uv, colour.packed());
  for (int k = 0; k < rim; ++k) {
    const float angle = static_cast<float>(k) / rim * 2.0f * std::numbers::pi_v<float>;
    // A packed colour of 0 is transparent in premultiplied form, so interpolation from the centre
    // makes the fade.
    shapes.PrimWriteVtx(ImVec2(cx + radius * std::cos(angle), cy + radius * std::sin(angle)), uv,
                        0);
  }
  for (unsigned k = 0; k < rim; ++k) {
    shapes.PrimWriteIdx(static_cast<ImDrawIdx>(centre));
    shapes.PrimWriteIdx(static_cast<ImDrawIdx>(centre + 1 + k));
    // The remainder closes the disc: the last triangle, k = 47, joins the last rim vertex to the
    // first.
    shapes.PrimWriteIdx(static_cast<ImDrawIdx>(centre + 1 + (k + 1) % rim));
  }
}

void ribbon(std::span<const ImVec2> points, Colour from, Colour to, ImDrawList& shapes,
            float width) {
  const std::size_t n = points.size();
  if (n < 2) return;
  float total = 0.0f;
  for (std::size_t i = 1; i < n; ++i) total += distance(points[i - 1], points[i]);
  // Keeps the division below from being 0 / 0 when all points coincide; every vertex then takes
  // the starting colour.
  total = std::max(total, tiny);

  const int segments = static_cast<int>(n - 1);
  shapes.PrimReserve(segments * 6, static_cast<int>(n) * 2);
  const ImVec2 uv = shapes._Data->TexUvWhitePixel;
  const auto base = static_cast<unsigned>(shapes._VtxCurrentIdx);
  const float half = width * 0.5f;
  float along = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    // Colour follows distance, not the number of the point: with points at 0, 10 and 40 along the
    // line, the middle one is a quarter of the way between the colours.
    if (i > 0) along += distance(points[i - 1], points[i]);
    ImVec2 normal;
    if (i == 0) {
      normal = unit_normal(points[0], points[1]);
    } else if (i == n - 1) {
      normal = unit_normal(points[i - 1], points[i]);
    } else {
      const ImVec2 in = unit_normal(points[i - 1], points[i]);
      const ImVec2 out = unit_normal(points[i], points[i + 1]);
      // At an inner point the two segments' normals are averaged so that neighbouring quads share
      // an edge. Turning from right to down, (0, 1) and (-1, 0) give about (-0.71, 0.71). When the
      // line doubles straight back the sum is zero, and both vertices fall on the point itself.
      const ImVec2 sum(in.x + out.x, in.y + out.y);
      const float length = std::sqrt(sum.x * sum.x + sum.y * sum.y);
      normal = length >= tiny ? ImVec2(sum.x / length, sum.y / length) : ImVec2(0.0f, 0.0f);
    }
    const ImU32 colour = mix(from, to, std::clamp(along / total, 0.0f, 1.0f)).packed();
    const ImVec2 p = points[i];
    shapes.PrimWriteVtx(ImVec2(p.x - half * normal.x, p.y - half * normal.y), uv, colour);
    shapes.PrimWriteVtx(ImVec2(p.x + half * normal.x, p.y + half * normal.y), uv, colour);
  }
  for (unsigned i = 0; i < static_cast<unsigned>(segments); ++i) {
    // Point i owns vertices 2i and 2i + 1 after `base`, so segment 1 with base 0 is made of
    // triangles 2, 3, 4 and 3, 5, 4.
    const unsigned v = base + 2 * i;
    for (const unsigned index : {v, v + 1, v + 2, v + 1, v + 3, v + 2}) {
      shapes.PrimWriteIdx(static_cast<ImDrawIdx>(index));
    }
  }
  // The circles reserve space of their own, so they must wait until the ribbon's reservation has
  // been written in full.
  shapes.AddCircleFilled(points.front(), half, from.packed());
  shapes.AddCircleFilled(points.back(), half, to.packed());
}

void cap_ends(std::span<const ImVec2> points, bool closed, Colour colour, ImDrawList& shapes,
              float width) {
  if (closed || points.size() < 2) return;
  shapes.AddCircleFilled(points.front(), width * 0.5f, colour.packed());
  shapes.AddCircleFilled(points.back(), width * 0.5f, colour.packed());
}

// The returned span looks into the scratch buffer and holds until the next call, so `points` must
// not itself be such a span.
std::span<const ImVec2> Marks::shadow_copy(std::span<const ImVec2> points) {
  scratch_.clear();
  for (const ImVec2 p : points) scratch_.emplace_back(p.x, p.y + shadow_offset);
  return scratch_;
}

void Marks::stroke(std::span<const ImVec2> points, bool closed, const Pen& pen,
                   ImDrawList& shapes) {
  if (points.size() < 2) return;
  const int count = static_cast<int>(points.size());
  const ImDrawFlags flags = closed ? ImDrawFlags_Closed : ImDrawFlags_None;
  if (pen.shadow) {
    const Colour shade = shadow_of(pen.colour);
    const auto copy = shadow_copy(points);
    // The extra 1.4 points show as 0.7 on each side: a pen 2 points wide casts a shadow 3.4 wide.
    shapes.AddPolyline(copy.data(), count, shade.packed(), flags, pen.width + 1.4f);
    cap_ends(copy, closed, shade, shapes, pen.width + 1.4f);
  }
  shapes.AddPolyline(points.data(), count, pen.colour.packed(), flags, pen.width);
  cap_ends(points, closed, pen.colour, shapes, pen.width);
}

void Marks::fade(std::span<const ImVec2> points, const Pen& pen, Colour end, ImDrawList& shapes) {
  if (points.size() < 2 || !(pen.width > 0.0f)) return;
  if (pen.shadow) {
    // The shadow is a gradient too, from the shadow of one end's colour to that of the other, so
    // it weakens where the line turns transparent.
    ribbon(shadow_copy(points), shadow_of(pen.colour), shadow_of(end), shapes, pen.width + 1.4f);
  }
  ribbon(points, pen.colour, end, shapes, pen.width);
}

Rect text(const TextContext& ctx, Anchor anchor, const Label& label, ImDrawList& shapes, float x,
          float y) {
  const Setting set = setting(ctx, label);
  if (set.font == nullptr) return {x, y, x, y};
  const char* begin = label.text.data();
  const char* end = begin + label.text.size();
  const ImVec2 size = set.font->CalcTextSizeA(set.size, FLT_MAX, 0.0f, begin, end);
  // Turns an anchor into a left or top edge: text 30 points wide anchored by its end at x = 100
  // starts at 70.
  auto place = [](Align align, float at, float extent) {
    switch (align) {
      case Align::Start:
        return at;
      case Align::Centre:
        return at - extent * 0.5f;
      case Align::End:
        return at - extent;
    }
    return at;
  };
  const float left = place(anchor.horizontal, x, size.x);
  const float top = place(anchor.vertical, y, size.y);
  const float ppp = points_to_pixels(ctx);
  paint(shapes, set, ppp, left, top + shadow_offset, shadow_of(label.colour), begin, end);
  paint(shapes, set, ppp, left, top, label.colour, begin, end);
  // The rectangle is the measured text before snapping to pixels and without the shadow. Fully
  // transparent text is not painted but still returns its size, so it can be used for measuring.
  return {left, top, left + size.x, top + size.y};
}

Rect text_wrapped(const TextContext& ctx, const Label& label, ImDrawList& shapes, float cx,
                  float top, float wrap_width, float bottom) {
  const Setting set = setting(ctx, label);
  if (set.font == nullptr) return {cx, top, cx, top};
  // The word wrapper takes a scale relative to the baked size, where the measuring and drawing
  // calls take a size.
  const float scale = set.size / set.font->FontSize;

  struct Line {
    const char* begin;
    const char* end;
    float width;
  };
  // Lines beyond those that fit are not laid out: one more says that the text goes on.
  const float line_height = set.size;
  const std::size_t room = lines_within(top, bottom, line_height);
  std::vector<Line> lines;
  const char* const text_end = label.text.data() + label.text.size();
  const char* paragraph = label.text.data();
  while (true) {
    const char* paragraph_end = std::find(paragraph, text_end, '\n');
    const char* p = paragraph;
    // The body runs at least once, so an empty paragraph still takes a line: "a\n\nb" gives three,
    // and a final newline adds an empty one.
    do {
      const char* brk = p == paragraph_end
                            ? p
                            : set.font->CalcWordWrapPositionA(scale, p, paragraph_end,
                                                              std::max(wrap_width, 0.0f));
      // A word wider than the whole line is cut so that every line holds something.
      if (brk <= p && p < paragraph_end) {
        // Moves on by one whole character, so the loop ends at any wrap width and no UTF-8
        // sequence is split; the minimum stops a truncated one from running past the paragraph.
        brk = std::min(p + utf8_length(static_cast<unsigned char>(*p)), paragraph_end);
      }
      const char* end = brk;
      while (end > p && blank(end[-1])) --end;
      // Trailing blanks are left out of the stored width, as they would push a centred line to the
      // left. Blanks at the break are skipped too, so the next line starts with a word.
      lines.push_back({p, end, line_width(set, p, end)});
      p = brk;
      while (p < paragraph_end && blank(*p)) ++p;
    } while (p < paragraph_end && lines.size() <= room);
    if (paragraph_end == text_end || lines.size() > room) break;
    paragraph = paragraph_end + 1;
  }

  // A text longer than its room keeps the lines that fit; the last of them says it goes on.
  std::string cut;
  if (lines.size() > room) {
    // `room` is at least 1, so there is a last line to shorten.
    lines.resize(room);
    Line& last = lines.back();
    const std::string_view ellipsis =
        set.font->FindGlyphNoFallback(0x2026) != nullptr ? "\u2026" : "...";
    // With a wrap width of 100 and an ellipsis 9 wide, 91 remain for text. If the ellipsis alone
    // is too wide, the space is negative and the loop removes every character, leaving just the
    // ellipsis.
    const float space = std::max(wrap_width, 0.0f) -
                        line_width(set, ellipsis.data(), ellipsis.data() + ellipsis.size());
    const char* end = last.end;
    while (end > last.begin && line_width(set, last.begin, end) > space) {
      end = previous_character(last.begin, end);
    }
    while (end > last.begin && blank(end[-1])) --end;
    cut.assign(last.begin, end).append(ellipsis);
    last = {cut.data(), cut.data() + cut.size(),
            line_width(set, cut.data(), cut.data() + cut.size())};
  }

  float widest = 0.0f;
  for (const Line& line : lines) widest = std::max(widest, line.width);
  const float ppp = points_to_pixels(ctx);
  // All shadows are painted in a first pass and all text in a second, so the shadow of one line
  // cannot darken the glyphs of the line above.
  for (const auto& [colour, dy] :
       {std::pair{shadow_of(label.colour), shadow_offset}, std::pair{label.colour, 0.0f}}) {
    float y = top + dy;
    for (const Line& line : lines) {
      paint(shapes, set, ppp, cx - line.width * 0.5f, y, colour, line.begin, line.end);
      y += line_height;
    }
  }
  const float height = line_height * static_cast<float>(lines.size());
  return {cx - widest * 0.5f, top, cx + widest * 0.5f, top + height};
}

void premultiply_fringes(ImDrawList& shapes, int first_vertex) {
  for (int i = std::max(first_vertex, 0); i < shapes.VtxBuffer.Size; ++i) {
    // A faded white edge holds 255 in three channels and alpha 0. Premultiplied blending would add
    // that white at full strength, so it becomes 0.
    ImU32& col = shapes.VtxBuffer[i].col;
    if ((col & IM_COL32_A_MASK) == 0) col = 0;
  }
}

}  // namespace hm_ui
