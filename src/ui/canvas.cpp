/*
 * Prepares a Dear ImGui draw list without a Dear ImGui context, by filling in by hand the shared
 * data the list reads. Each frame goes through begin, the caller's painting and finish; when
 * painting asks for new glyphs, the fonts are baked and begin and the painting run again. Sizes
 * meant in pixels are divided by the scale, as the list works in points.
 */
#include "ui/canvas.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace hm_ui {

// `shapes` keeps the address of `shared`, so `shared` must be declared before it, and the whole
// lives on the heap so that moving a Canvas leaves that address valid.
struct Canvas::Parts {
  explicit Parts(fonts::FontSet set) : fonts(std::move(set)), shapes(&shared) {}

  fonts::FontSet fonts;
  ImDrawListSharedData shared;
  ImDrawList shapes;
  float pixels_per_point = 0.0f;  // of the last frame, 0 before the first
};

hm_core::Result<Canvas> Canvas::create(fonts::FontDefinitions definitions) {
  auto set = fonts::FontSet::create(std::move(definitions));
  if (!set) return hm_core::fail(std::move(set.error()));
  return Canvas(std::make_unique<Parts>(std::move(*set)));
}

Canvas::Canvas(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Canvas::Canvas(Canvas&&) noexcept = default;
Canvas& Canvas::operator=(Canvas&&) noexcept = default;
Canvas::~Canvas() = default;

fonts::FontSet& Canvas::fonts() { return parts_->fonts; }
const fonts::FontSet& Canvas::fonts() const { return parts_->fonts; }
float Canvas::pixels_per_point() const { return parts_->pixels_per_point; }
ImDrawList& Canvas::shapes() { return parts_->shapes; }

TextContext Canvas::text_context() { return {&parts_->fonts, parts_->pixels_per_point}; }

void Canvas::begin(Rect screen, float pixels_per_point) {
  Parts& parts = *parts_;
  // The lower bound keeps the divisions by the scale finite when a caller passes zero or a
  // negative number.
  const float ppp = std::max(pixels_per_point, 0.001f);
  const ImFontAtlas& atlas = parts.fonts.atlas();
  ImDrawListSharedData& shared = parts.shared;
  // Read from the atlas at every begin, because a bake between two passes can move these
  // coordinates.
  shared.TexUvWhitePixel = atlas.TexUvWhitePixel;
  shared.TexUvLines = atlas.TexUvLines;
  shared.Font = nullptr;
  shared.FontSize = 0.0f;
  shared.CurveTessellationTol = 1.25f / ppp;
  shared.ClipRectFullscreen = ImVec4(screen.min_x, screen.min_y, screen.max_x, screen.max_y);
  shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex |
                        ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  // Setting the error rebuilds a table of segment counts, so it is done on a change of scale. The
  // starting value 0 is never a valid scale, so the first frame sets it.
  if (ppp != parts.pixels_per_point) {
    // Circles are cut finely enough to stay within 0.3 pixels of round at this scale.
    shared.SetCircleTessellationMaxError(0.3f / ppp);
    parts.pixels_per_point = ppp;
  }

  ImDrawList& shapes = parts.shapes;
  // The reset copies InitialFlags from the shared data and puts the fringe scale back to 1, so the
  // flags are set before it and the fringe after it.
  shapes._ResetForNewFrame();
  // Anti-aliased edges one pixel wide, whatever the scale.
  shapes._FringeScale = 1.0f / ppp;
  shapes.PushClipRect(ImVec2(screen.min_x, screen.min_y), ImVec2(screen.max_x, screen.max_y));
  shapes.PushTextureID(atlas.TexID);
}

const ImDrawList& Canvas::finish() {
  ImDrawList& shapes = parts_->shapes;
  premultiply_fringes(shapes);
  // Drops a trailing draw command that holds no triangles, so that a renderer is not handed an
  // empty one.
  shapes._PopUnusedDrawCmd();
  return shapes;
}

}  // namespace hm_ui
