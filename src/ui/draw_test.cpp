// Sections: colours, shapes and text (over the shared fixture), then wrapped text with a
// bottom.
#include "ui/draw.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ui/canvas.hpp"

namespace hm_ui {
namespace {

// The veil test spells out this rectangle's far corner (640, 380), its centre (320, 190) and its
// width, so a change here has to be carried there.
constexpr Rect screen{0, 0, 640, 380};
constexpr Colour accent{255, 178, 87, 255};
constexpr Colour dim{74, 72, 69, 77};

// What one frame left in the shape list.
struct Drawn {
  // Copies, because the canvas has one list and empties it at the next frame, while a test may
  // compare several frames.
  std::vector<ImDrawVert> vertices;
  std::vector<ImDrawIdx> indices;

  Colour colour(std::size_t i) const { return Colour::unpacked(vertices[i].col); }
};

// The tests share one canvas, so the fonts are set up once. The atlas carries over from test to
// test, so a test must not count on where a glyph sits in it from an earlier frame.
class DrawTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = Canvas::create(fonts::definitions());
    ASSERT_TRUE(created) << created.error().to_string();
    canvas_ = new Canvas(std::move(*created));
  }
  // When creation failed the pointer is still null, and deleting null does nothing.
  static void TearDownTestSuite() { delete canvas_; }

  // A frame runs `paint` a second time when the atlas lacked something, so a lambda handed in here
  // must assign to what it captures, never append or count. At the default of 2 pixels a point,
  // half points are whole pixels.
  template <class Paint>
  static Drawn draw(Paint&& paint, float ppp = 2.0f) {
    const ImDrawList& list = canvas_->frame(screen, ppp, paint);
    return {{list.VtxBuffer.begin(), list.VtxBuffer.end()},
            {list.IdxBuffer.begin(), list.IdxBuffer.end()}};
  }
  // For paints that draw no text. The counts serve as a yardstick: a primitive's total is compared
  // with the sum of the Dear ImGui calls it should amount to.
  template <class Paint>
  static std::size_t vertex_count(Paint&& paint) {
    return draw([&](const TextContext&, ImDrawList& shapes) { paint(shapes); }).vertices.size();
  }

  // A pointer, because a Canvas comes from `create`, which can fail and has to run after the
  // program has started.
  static Canvas* canvas_;
};
Canvas* DrawTest::canvas_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Colours, shapes and text

TEST(Colours, ScaleEveryChannelRoundingHalfUp) {
  struct Case {
    Colour in;
    float factor;
    Colour out;
  };
  // Each channel saturates by itself: at factor 2, 87 becomes 174 while 178 stops at 255. Negative
  // and NaN factors have to be caught before the conversion to a byte, which C++ leaves undefined
  // for values out of range.
  const Case cases[] = {
      {dim, 1.0f, dim},    {dim, 0.5f, {37, 36, 35, 39}},         // 34.5 and 38.5 round up
      {dim, 0.0f, {}},     {accent, 2.0f, {255, 255, 174, 255}},  // capped at 255
      {accent, -1.0f, {}}, {accent, std::nanf(""), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled(c.in, c.factor), c.out) << c.factor;
}

TEST(Colours, ShadowIsDarkBlueBlackAtSeventyEightPercentOfTheAlpha) {
  EXPECT_EQ(shadow_of({}), Colour{});
  // Only the alpha counts: a colour with red left in it but no alpha casts no shadow.
  EXPECT_EQ(shadow_of({200, 10, 10, 0}), Colour{});
  // 255 x 0.78 = 198.9 gives alpha 199, and (7, 9, 12) x 0.78 = (5.46, 7.02, 9.36) gives (5, 7,
  // 9). The accent has the same alpha, hence the same shadow.
  EXPECT_EQ(shadow_of({255, 255, 255, 255}), (Colour{5, 7, 9, 199}));
  EXPECT_EQ(shadow_of(accent), (Colour{5, 7, 9, 199}));
  EXPECT_EQ(shadow_of(dim), (Colour{2, 2, 3, 60}));          // alpha 77 -> 60
  EXPECT_EQ(shadow_of({0, 0, 0, 1}), (Colour{0, 0, 0, 1}));  // 0.78 rounds to 1
}

TEST_F(DrawTest, GlowIsOneDiscOf48TrianglesFadingToNothing) {
  const Drawn drawn = draw([](const TextContext&, ImDrawList& shapes) {
    glow({12, 15, 21, 255}, shapes, 100, 50, 30);
  });
  // One centre vertex and 48 on the rim; 48 triangles take 3 indices each, 144 in all.
  ASSERT_EQ(drawn.vertices.size(), 49u);
  ASSERT_EQ(drawn.indices.size(), 144u);
  EXPECT_EQ(drawn.colour(0), (Colour{12, 15, 21, 255}));
  EXPECT_EQ(drawn.vertices[0].pos.x, 100);
  // The rim is zero in every channel, not just in alpha: under premultiplied blending any colour
  // left there would still add light at the edge.
  for (std::size_t k = 1; k < 49; ++k) {
    EXPECT_EQ(drawn.colour(k), Colour{});
    EXPECT_NEAR(std::hypot(drawn.vertices[k].pos.x - 100, drawn.vertices[k].pos.y - 50), 30, 1e-3);
  }
  EXPECT_EQ(drawn.indices[141], 0);
  EXPECT_EQ(drawn.indices[142], 48);
  EXPECT_EQ(drawn.indices[143], 1);  // the last triangle closes back to the first rim vertex

  EXPECT_EQ(vertex_count([](ImDrawList& shapes) { glow(accent, shapes, 1, 1, 0); }), 0u);
  EXPECT_EQ(vertex_count([](ImDrawList& shapes) { glow(accent, shapes, 1, 1, -4); }), 0u);
}

TEST_F(DrawTest, VeilFillsTheRectangleUnderAGlowScaledByOpacity) {
  for (const float opacity : {1.0f, 0.5f}) {
    const Drawn drawn = draw([&](const TextContext&, ImDrawList& shapes) {
      veil(screen, shapes, opacity, {5, 7, 11, 255}, {12, 15, 21, 255});
    });
    // The rectangle's 4 corners come first, then the glow: vertex 4 is its centre and vertex 5 its
    // first rim vertex, straight to the right at 0.32 x 640 = 204.8 points.
    ASSERT_EQ(drawn.vertices.size(), 4u + 49u);
    EXPECT_EQ(drawn.colour(0), scaled({5, 7, 11, 255}, opacity));
    EXPECT_EQ(drawn.vertices[0].pos.x, 0);
    EXPECT_EQ(drawn.vertices[2].pos.x, 640);
    EXPECT_EQ(drawn.vertices[2].pos.y, 380);
    EXPECT_EQ(drawn.colour(4), scaled({12, 15, 21, 255}, opacity));
    EXPECT_EQ(drawn.vertices[4].pos.x, 320);
    EXPECT_EQ(drawn.vertices[4].pos.y, 190);
    EXPECT_NEAR(drawn.vertices[5].pos.x - 320, 0.32f * 640, 1e-3);
  }
}

TEST_F(DrawTest, StrokeAddsRoundEndsToOpenLinesAndAShadowCopyBeneath) {
  const std::vector<ImVec2> line{{10, 10}, {50, 10}, {50, 40}};
  const std::vector<ImVec2> one{{10, 10}};
  Marks marks;
  const Pen plain{2.0f, accent, false};
  const Pen shadowed{2.0f, accent, true};

  // The expected counts are measured and not written down, because Dear ImGui chooses how many
  // vertices a line or circle takes, and the choice can change with width and radius.
  const std::size_t polyline = vertex_count([&](ImDrawList& shapes) {
    shapes.AddPolyline(line.data(), 3, accent.packed(), ImDrawFlags_None, 2.0f);
  });
  const std::size_t closed_polyline = vertex_count([&](ImDrawList& shapes) {
    shapes.AddPolyline(line.data(), 3, accent.packed(), ImDrawFlags_Closed, 2.0f);
  });
  const std::size_t circle = vertex_count([&](ImDrawList& shapes) {
    shapes.AddCircleFilled({0, 0}, 1.0f, ~0u);
  });
  // A shadow is 1.4 points wider than its line: 2 + 1.4 = 3.4, so its round ends have a radius of
  // 1.7.
  const std::size_t shadow_circle = vertex_count([&](ImDrawList& shapes) {
    shapes.AddCircleFilled({0, 0}, 1.7f, ~0u);
  });
  const std::size_t shadow_polyline = vertex_count([&](ImDrawList& shapes) {
    shapes.AddPolyline(line.data(), 3, accent.packed(), ImDrawFlags_None, 3.4f);
  });

  EXPECT_EQ(vertex_count([&](ImDrawList& s) { marks.stroke(line, false, plain, s); }),
            polyline + 2 * circle);
  // A closed line has no ends to round, so the polyline's own vertices are the whole count.
  EXPECT_EQ(vertex_count([&](ImDrawList& s) { marks.stroke(line, true, plain, s); }),
            closed_polyline);
  EXPECT_EQ(vertex_count([&](ImDrawList& s) { marks.stroke(line, false, shadowed, s); }),
            shadow_polyline + 2 * shadow_circle + polyline + 2 * circle);
  // One point makes no line, and must leave no shadow or lone disc behind either.
  EXPECT_EQ(vertex_count([&](ImDrawList& s) { marks.stroke(one, false, shadowed, s); }), 0u);

  // The shadow comes first, in the shadow colour, 0.8 points lower.
  const Drawn drawn =
      draw([&](const TextContext&, ImDrawList& s) { marks.stroke(line, false, shadowed, s); });
  const Colour shade = shadow_of(accent);
  float shadow_top = 1e9f, line_top = 1e9f;
  for (std::size_t i = 0; i < drawn.vertices.size(); ++i) {
    const Colour c = drawn.colour(i);
    // Vertices keep the order of drawing, so the shadow's polyline and two discs fill the front of
    // the list.
    const bool in_shadow = i < shadow_polyline + 2 * shadow_circle;
    // Anti-aliased edges end in all-zero vertices, which belong to neither colour and would fail
    // the comparison below.
    if (c == Colour{}) continue;
    EXPECT_EQ(c, in_shadow ? shade : accent) << i;
    float& top = in_shadow ? shadow_top : line_top;
    top = std::min(top, drawn.vertices[i].pos.y);
  }
  // The line's top is nominally 10 - 1 = 9 and the shadow's 10 + 0.8 - 1.7 = 9.1: the extra width
  // nearly cancels the drop.
  EXPECT_NEAR(shadow_top - line_top, 0.8f - 0.7f, 0.05f);  // 0.8 lower, 0.7 wider each side
}

TEST_F(DrawTest, RibbonRunsItsColourAlongTheLength) {
  const std::vector<ImVec2> points{{0, 0}, {10, 0}, {10, 0}, {40, 0}};  // with a repeated point
  // Starting from transparent makes the blend a plain scaling of the end colour: the second point
  // lies 10 of 40 points along, so it gets a quarter of the accent.
  const Colour from{0, 0, 0, 0};
  const Drawn drawn =
      draw([&](const TextContext&, ImDrawList& s) { ribbon(points, from, accent, s, 2.0f); });
  ASSERT_GE(drawn.vertices.size(), 8u);
  for (const ImDrawVert& v : drawn.vertices) {
    EXPECT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y));
  }
  // Point i owns vertices 2i and 2i + 1, one on each side of the line. Vertex 2 is therefore the
  // first (10, 0), vertex 4 its repeat and vertex 6 the last point.
  EXPECT_EQ(drawn.vertices[0].pos.y, -1.0f);  // p - half width x normal (0, 1)
  EXPECT_EQ(drawn.vertices[1].pos.y, 1.0f);
  EXPECT_EQ(drawn.colour(0), from);
  EXPECT_EQ(drawn.colour(2), scaled(accent, 0.25f));  // a quarter of the way along
  EXPECT_EQ(drawn.colour(6), accent);
  // The repeated point: its outgoing segment has no length, so its normal is the incoming one.
  EXPECT_EQ(drawn.vertices[4].pos.y, -1.0f);
  // Mesh first (8 vertices, 3 segments x 2 triangles), then the two end discs.
  EXPECT_EQ(drawn.indices[17], 6);
  // A lower bound, since the number of vertices in an end disc is Dear ImGui's choice.
  EXPECT_GT(drawn.vertices.size(), 8u);

  EXPECT_EQ(vertex_count(
                [&](ImDrawList& s) { ribbon(std::span(points).first(1), from, accent, s, 2.0f); }),
            0u);
  Marks marks;
  // A width of 0 must stop the shadow too: widened by 1.4 points, it would otherwise show under a
  // line that is not there.
  EXPECT_EQ(vertex_count([&](ImDrawList& s) {
              marks.fade(points, {0.0f, accent, true}, dim, s);
            }),
            0u);
  // A shadowed fade is its shadow ribbon and the ribbon itself.
  const std::size_t alone = vertex_count([&](ImDrawList& s) {
    marks.fade(points, {2.0f, accent, false}, accent, s);
  });
  const std::size_t both = vertex_count([&](ImDrawList& s) {
    marks.fade(points, {2.0f, accent, true}, accent, s);
  });
  // The plain ribbon is 8 mesh vertices and its discs, so `alone - 8` is the discs. The shadow has
  // to add more than that, which leaves room for its wider discs to take another number of
  // vertices.
  EXPECT_GT(both, 2 * alone - 8);
}

TEST_F(DrawTest, RepeatedPointsNeverMakeNaNs) {
  // The hardest case for the normals: no segment has a length, so there is no neighbour's normal
  // to borrow, and the total length that the colour runs along is 0 as well.
  const std::vector<ImVec2> same{{5, 5}, {5, 5}, {5, 5}};
  Marks marks;
  const Drawn drawn = draw([&](const TextContext&, ImDrawList& s) {
    marks.fade(same, {3.0f, accent, true}, dim, s);
    marks.stroke(same, false, {3.0f, accent, true}, s);
    marks.stroke(same, true, {3.0f, accent, true}, s);
  });
  for (const ImDrawVert& v : drawn.vertices) {
    ASSERT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y));
  }
}

TEST_F(DrawTest, FringesOfPremultipliedShapesFadeToNothing) {
  const Drawn drawn = draw([](const TextContext&, ImDrawList& s) {
    // Drawn with a bare Dear ImGui call and nothing from draw.hpp, so the clearing of the fringe
    // has to come from the canvas's frame itself.
    s.AddCircleFilled({50, 50}, 10, accent.packed());
  });
  // Without this flag the test would pass on a shape that has no transparent vertex at all.
  bool fringe = false;
  for (std::size_t i = 0; i < drawn.vertices.size(); ++i) {
    if (drawn.colour(i).a == 0) {
      EXPECT_EQ(drawn.colour(i), Colour{});
      fringe = true;
    }
  }
  EXPECT_TRUE(fringe);
}

TEST_F(DrawTest, TextIsPlacedByItsAnchorOverItsShadowOnWholePixels) {
  const Label label{"1,204 of 6,455 files", 11.02f, {142, 139, 132, 148}, Face::Display};
  struct Case {
    Anchor anchor;
    float min_x_from_x, min_y_from_y;  // in units of the laid-out width and height
  };
  const Case cases[] = {
      {{Align::Start, Align::Start}, 0.0f, 0.0f},
      {{Align::Centre, Align::Centre}, -0.5f, -0.5f},
      {{Align::End, Align::End}, -1.0f, -1.0f},
      {{Align::Start, Align::Centre}, 0.0f, -0.5f},
  };
  for (const Case& c : cases) {
    Rect rect;
    const Drawn drawn = draw([&](const TextContext& ctx, ImDrawList& s) {
      // The anchor is off the pixel grid on purpose: at 2 pixels a point it is (640.6, 200.2). The
      // returned rectangle keeps the exact anchor, while the glyphs are moved to whole pixels.
      rect = text(ctx, c.anchor, label, s, 320.3f, 100.1f);
    });
    EXPECT_GT(rect.width(), 40.0f);
    EXPECT_NEAR(rect.height(), label.size, 0.5f);
    EXPECT_NEAR(rect.min_x - 320.3f, c.min_x_from_x * rect.width(), 1e-3);
    EXPECT_NEAR(rect.min_y - 100.1f, c.min_y_from_y * rect.height(), 1e-3);

    ASSERT_FALSE(drawn.vertices.empty());
    // The shadow and the text draw the same glyphs, so the second pass starts exactly halfway
    // through the vertices.
    const std::size_t half = drawn.vertices.size() / 2;
    EXPECT_EQ(drawn.colour(0), shadow_of(label.colour));
    EXPECT_EQ(drawn.colour(half), label.colour);
    for (const ImDrawVert& v : drawn.vertices) {
      // Two pixels a point: glyph corners land on whole pixels.
      EXPECT_NEAR(v.pos.x * 2, std::round(v.pos.x * 2), 1e-3);
      EXPECT_NEAR(v.pos.y * 2, std::round(v.pos.y * 2), 1e-3);
      // One point of slack, because snapping to pixels and a glyph's own overhang can carry a
      // corner past the laid-out width.
      EXPECT_GE(v.pos.x, rect.min_x - 1.0f);
      EXPECT_LE(v.pos.x, rect.max_x + 1.0f);
    }
  }
}

// Text beyond Latin is drawn with its own glyphs in its first frame, not with the drawing
// layer's "?" stand-in: the frame bakes what the text holds and paints again.
TEST_F(DrawTest, TextBeyondLatinIsDrawnWithItsOwnGlyphs) {
  // Texture coordinates tell which glyph was drawn without reading a pixel. Both passes are
  // included, so each glyph's four corners appear twice.
  const auto glyph_corners = [&](std::string_view words, Face face) {
    std::vector<std::pair<float, float>> uvs;
    const Drawn drawn = draw([&](const TextContext& ctx, ImDrawList& s) {
      text_wrapped(ctx, {words, 23.0f, {244, 239, 227, 255}, face}, s, 320, 100, 560);
    });
    for (const ImDrawVert& v : drawn.vertices) uvs.emplace_back(v.uv.x, v.uv.y);
    return uvs;
  };
  for (const Face face : {Face::Display, Face::Text}) {
    // Four characters each; "?" is what the drawing layer shows for a glyph it has not baked.
    const auto questions = glyph_corners("????", face);
    for (const std::string_view words :
         {"\xd0\x98\xd0\xb3\xd1\x80\xd1\x8b", "\xe2\x86\x92\xc8\x99\xce\xa9\xd0\x81"}) {
      const auto drawn = glyph_corners(words, face);
      ASSERT_EQ(drawn.size(), questions.size()) << words;
      EXPECT_NE(drawn, questions) << words;
      std::set<std::pair<float, float>> distinct(drawn.begin(), drawn.end());
      // The set drops the shadow's repeats. Two different glyphs give at most 2 x 4 = 8 corners,
      // so passing 8 takes at least three.
      EXPECT_GT(distinct.size(), 8u) << words;  // four different glyphs, not one four times
    }
  }
}

TEST_F(DrawTest, WrappedTextCentresEveryLine) {
  const Label label{"the connection was reset while reading the release archive",
                    14.06f,
                    {142, 139, 132, 148},
                    Face::Text};
  Rect wide, narrow, broken;
  const Drawn one_line = draw([&](const TextContext& ctx, ImDrawList& s) {
    wide = text_wrapped(ctx, label, s, 320, 225.34f, 598.2f);
  });
  EXPECT_NEAR(wide.height(), label.size, 0.5f);
  EXPECT_NEAR((wide.min_x + wide.max_x) / 2, 320, 1e-3);
  // Compared exactly: the top is handed back as given, not rounded to a pixel.
  EXPECT_EQ(wide.min_y, 225.34f);

  const Drawn lines = draw([&](const TextContext& ctx, ImDrawList& s) {
    narrow = text_wrapped(ctx, label, s, 320, 225.34f, 150);
  });
  // The text above fitted on one line, so its height is the line height and the ratio is the
  // number of lines.
  const int count = static_cast<int>(std::lround(narrow.height() / (wide.height())));
  EXPECT_GE(count, 3);
  EXPECT_LE(narrow.width(), 150.0f);
  EXPECT_NEAR((narrow.min_x + narrow.max_x) / 2, 320, 1e-3);
  // Each line's glyphs sit symmetrically about the centre, to within a pixel of bearing.
  const std::size_t half = lines.vertices.size() / 2;
  for (int line = 0; line < count; ++line) {
    const float top = 225.34f + line * wide.height();
    float lo = 1e9f, hi = -1e9f;
    for (std::size_t i = half; i < lines.vertices.size(); ++i) {
      const ImVec2 p = lines.vertices[i].pos;
      // Vertices are sorted into lines by height alone. Stopping at nine tenths of the line, about
      // 12.6 of 14 points, keeps the tops of the next line's glyphs out of `lo` and `hi`.
      if (p.y < top - 0.5f || p.y > top + wide.height() + 0.5f) continue;
      if (p.y > top + wide.height() * 0.9f) continue;  // descenders of this line only
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
    }
    EXPECT_NEAR((lo + hi) / 2, 320, 1.5f) << "line " << line;
  }

  // A newline always breaks; a word wider than the line is cut rather than lost.
  draw([&](const TextContext& ctx, ImDrawList& s) {
    // At 500 points both letters would fit on one line, so the second line can come only from the
    // newline.
    broken = text_wrapped(ctx, {"a\nb", 14.06f, dim, Face::Text}, s, 100, 10, 500);
  });
  EXPECT_NEAR(broken.height(), 2 * wide.height(), 1e-3);
  draw([&](const TextContext& ctx, ImDrawList& s) {
    // A width of 1 point is narrower than a letter, yet each line still takes one, so wrapping
    // always moves on: 11 letters make 11 lines.
    broken = text_wrapped(ctx, {"unbreakable", 14.06f, dim, Face::Text}, s, 100, 10, 1);
  });
  EXPECT_NEAR(broken.height(), 11 * wide.height(), 1e-3);
  (void)one_line;
}

// ---------------------------------------------------------------------------------------------
// Wrapped text with a bottom

constexpr float wrap_top = 225.34f;
constexpr Colour mid{142, 139, 132, 148};

// A wrapped label as drawn: its rectangle and the pass in the label's own colour, four corners
// a glyph (the shadow pass before it draws the same glyphs).
struct Wrapped {
  Rect rect;
  std::vector<ImDrawVert> glyphs;
};

// Takes the canvas as an argument so that a test with fonts of its own can use it outside the
// fixture. An infinite `bottom` draws the whole text.
Wrapped wrapped(Canvas& canvas, std::string_view text, float wrap_width, float bottom, float ppp) {
  Wrapped w;
  const ImDrawList& list = canvas.frame(screen, ppp, [&](const TextContext& ctx, ImDrawList& s) {
    w.rect =
        text_wrapped(ctx, {text, 14.06f, mid, Face::Text}, s, 320, wrap_top, wrap_width, bottom);
  });
  w.glyphs.assign(list.VtxBuffer.begin() + list.VtxBuffer.Size / 2, list.VtxBuffer.end());
  return w;
}

// The texture corners of each glyph, in drawing order.
std::vector<std::pair<float, float>> corners(std::span<const ImDrawVert> glyphs) {
  // Positions are left out, so the same glyph compares equal wherever it stands on the screen.
  std::vector<std::pair<float, float>> uvs;
  for (const ImDrawVert& v : glyphs) uvs.emplace_back(v.uv.x, v.uv.y);
  return uvs;
}

// Stricter than comparing corners: position, texture coordinates and colour must agree to the
// byte.
bool same(std::span<const ImDrawVert> a, std::span<const ImDrawVert> b) {
  // memcmp may not be handed the null data of an empty span.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

TEST_F(DrawTest, WrappedTextIsCutToTheLinesAboveItsBottomWithAnEllipsis) {
  // With no space to break at, the digest has to be cut in the middle of a word.
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string sentences, cyrillic;
  while (sentences.size() < 600) sentences += "the connection was reset while reading ";
  while (cyrillic.size() < 600) cyrillic += "Собор-утонувших-колоколов/";
  struct Case {
    const char* what;
    std::string text;
    float wrap_width;
    float room;  // in lines
    // The whole lines that fit in `room`, but at least 1: 2.5 keeps 2, 3.2 keeps 3, and -3 still
    // keeps the first. A room of exactly 2 keeps 2, since a line may end right at the bottom.
    int kept;
  };
  const Case cases[] = {
      {"words", sentences, 300, 2.5f, 2},
      {"digests with no break", digest + digest + digest, 200, 2.0f, 2},
      {"two bytes a letter, no break", cyrillic, 250, 3.2f, 3},
      {"lines of their own", "first\nsecond\nthird\nfourth", 500, 2.5f, 2},
      {"no room at all", sentences, 300, 0.0f, 1},
      {"a bottom above the top", sentences, 300, -3.0f, 1},
  };
  for (const float ppp : {1.0f, 2.0f}) {
    // Measured again for each density, because the height of a line can differ slightly with the
    // pixels per point.
    const float line = wrapped(*canvas_, "x", 500, INFINITY, ppp).rect.height();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << ppp << " pixels a point");
      const float bottom = wrap_top + c.room * line;
      const Wrapped whole = wrapped(*canvas_, c.text, c.wrap_width, INFINITY, ppp);
      const Wrapped cut = wrapped(*canvas_, c.text, c.wrap_width, bottom, ppp);
      // Drawn once the text's own characters are baked: baking moves glyphs in the atlas.
      const Wrapped ellipsis = wrapped(*canvas_, "\u2026", 500, INFINITY, ppp);
      ASSERT_EQ(ellipsis.glyphs.size(), 4u);
      EXPECT_GT(whole.rect.height(), cut.rect.height());
      EXPECT_NEAR(cut.rect.height(), c.kept * line, 1e-3);
      // With less than one line of room the first line is drawn all the same and passes the
      // bottom, so the limit holds only from 1 up.
      if (c.room >= 1) {
        EXPECT_LE(cut.rect.max_y, bottom);
      }
      // No line, cut or not, is wider than the wrap width: long words are broken.
      for (const Wrapped* w : {&whole, &cut}) {
        EXPECT_LE(w->rect.width(), c.wrap_width);
        for (const ImDrawVert& v : w->glyphs) {
          ASSERT_LE(std::abs(v.pos.x - 320), c.wrap_width / 2 + 1) << v.pos.x;
        }
      }
      // The beginning of the text, glyph for glyph, then the ellipsis.
      ASSERT_GT(cut.glyphs.size(), 4u);
      // The ellipsis is the last glyph, 4 vertices; what comes before it is the text that was
      // kept.
      const std::size_t kept = cut.glyphs.size() - 4;
      EXPECT_EQ(corners(std::span(cut.glyphs).subspan(kept)), corners(ellipsis.glyphs));
      // Proves that something was left out, and stops the test before `first(kept)` could reach
      // past the end of the whole text.
      ASSERT_LT(kept, whole.glyphs.size());
      EXPECT_EQ(corners(std::span(cut.glyphs).first(kept)),
                corners(std::span(whole.glyphs).first(kept)));
    }
    // A line cut at its own end loses nothing more: "first", then "second" and the ellipsis.
    const Wrapped two = wrapped(*canvas_, "first\nsecond", 500, INFINITY, ppp);
    const Wrapped cut =
        wrapped(*canvas_, "first\nsecond\nthird\nfourth", 500, wrap_top + 2.5f * line, ppp);
    // Only the ellipsis is added, one glyph of 4 vertices: 500 points leave room for it after
    // "second", so no letter has to give way.
    EXPECT_EQ(cut.glyphs.size(), two.glyphs.size() + 4);
  }
}

TEST_F(DrawTest, WrappedTextThatFitsIsDrawnAsWithNoBottom) {
  struct Case {
    std::string_view text;
    float room;  // in lines
  };
  // The first two have exactly the room they need, so a rounding error in the sum of top and
  // height must not cost a line. The empty text has less than a line of room and must still come
  // out as it does without a bottom.
  const Case cases[] = {
      {"the connection was reset while reading the release archive", 1.0f},
      {"the connection was reset\nwhile reading the release archive", 2.0f},
      {"the connection was reset while reading the release archive", 40.0f},
      {"", 0.5f},
  };
  for (const float ppp : {1.0f, 2.0f}) {
    const float line = wrapped(*canvas_, "x", 500, INFINITY, ppp).rect.height();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.text << " at " << ppp << " pixels a point");
      const Wrapped free = wrapped(*canvas_, c.text, 598.2f, INFINITY, ppp);
      const Wrapped bounded = wrapped(*canvas_, c.text, 598.2f, wrap_top + c.room * line, ppp);
      EXPECT_EQ(bounded.rect, free.rect);
      EXPECT_TRUE(same(bounded.glyphs, free.glyphs));
    }
  }
}

// A face with no ellipsis of its own ends a cut text with three full stops.
TEST(WrappedText, EndsWithThreeFullStopsWhereTheFaceHasNoEllipsis) {
  // This needs a canvas of its own, because the fonts are fixed when a canvas is created and the
  // shared one has an ellipsis.
  fonts::FontDefinitions plain = fonts::default_definitions();
  plain.families["text"] = {"ProggyClean"};
  auto created = Canvas::create(std::move(plain));
  ASSERT_TRUE(created) << created.error().to_string();
  Canvas& canvas = *created;
  const std::string text(400, 'x');
  const Wrapped dot = wrapped(canvas, ".", 500, INFINITY, 2.0f);
  ASSERT_EQ(dot.glyphs.size(), 4u);
  ASSERT_EQ(canvas.fonts().font("text", 28.0f)->FindGlyphNoFallback(0x2026), nullptr);

  // Room for a line and a half keeps one line, and 400 letters without a space are far more than
  // it can hold.
  const Wrapped cut = wrapped(canvas, text, 200, wrap_top + 1.5f * dot.rect.height(), 2.0f);
  EXPECT_NEAR(cut.rect.height(), dot.rect.height(), 1e-3);
  EXPECT_LE(cut.rect.width(), 200);
  // Three full stops take 3 x 4 = 12 vertices, so more than 12 means that some of the text is
  // still there before them.
  ASSERT_GT(cut.glyphs.size(), 12u);
  const auto end = corners(std::span(cut.glyphs).last(12));
  const auto stop = corners(dot.glyphs);
  // Each group of 4 corners is compared with those of a full stop drawn alone.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::vector(end.begin() + 4 * i, end.begin() + 4 * i + 4), stop) << i;
  }
}

}  // namespace
}  // namespace hm_ui
