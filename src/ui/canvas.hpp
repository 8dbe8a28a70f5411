// The drawing context: the font set and one reusable shape list, with no window and no GPU.
// A frame is painted into the list in points; the list then holds triangles ready for any
// renderer that blends premultiplied colours (see window/overlay).
#pragma once

#include <imgui.h>

#include <memory>

#include "core/error.hpp"
#include "ui/draw.hpp"
#include "ui/fonts.hpp"

namespace hm_ui {

class Canvas {
 public:
  // A canvas with `definitions` installed; fails as FontSet::create does.
  static hm_core::Result<Canvas> create(fonts::FontDefinitions definitions);

  Canvas(Canvas&&) noexcept;
  Canvas& operator=(Canvas&&) noexcept;
  ~Canvas();

  // Empties the shape list and calls paint(const TextContext&, ImDrawList&) to fill it for a
  // screen of `screen` points shown at `pixels_per_point`, clipped to `screen`. When the paint
  // asked for text sizes the atlas did not have, they are baked and the paint runs once more,
  // so `paint` must draw the same frame when called twice. The list stays valid until the next
  // frame.
  template <class Paint>
  const ImDrawList& frame(Rect screen, float pixels_per_point, Paint&& paint) {
    begin(screen, pixels_per_point);
    paint(text_context(), shapes());
    if (fonts().needs_bake()) {
      fonts().bake();
      begin(screen, pixels_per_point);
      paint(text_context(), shapes());
    }
    return finish();
  }

  fonts::FontSet& fonts();
  const fonts::FontSet& fonts() const;
  float pixels_per_point() const;

 private:
  struct Parts;
  explicit Canvas(std::unique_ptr<Parts> parts);
  void begin(Rect screen, float pixels_per_point);
  TextContext text_context();
  ImDrawList& shapes();
  const ImDrawList& finish();

  std::unique_ptr<Parts> parts_;  // the shape list points at its shared data: both stay put
};

}  // namespace hm_ui
