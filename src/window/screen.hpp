// The launcher's only screen, drawn from one LauncherState: a dark background with a soft glow,
// the close mark, a progress ring with the percentage inside, a headline naming the stage or
// the failure, a line of figures, the buttons of a failed run, and the versions at the bottom.
//
// The screen owns no window and no GPU objects: `LauncherScreen::draw` appends one frame's
// shapes to the drawing layer's shape list, and `LauncherLayout::action_at` answers clicks with
// the same geometry. The pieces of a frame (geometry, texts, ring, colours) are exposed below
// so they can be checked without drawing.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/draw.hpp"
#include "window/action.hpp"
#include "window/stage.hpp"

namespace hm_window {

// Where everything sits, in points, for one content rectangle (see LauncherLayout::geometry).
struct Geometry {
  float u;  // the unit: max(min(width, height), 1)
  float margin;
  float close_radius, close_x, close_y;
  float cx, cy, ring_radius, ring_width;
  float percent_size;
  float headline_size, headline_top, headline_wrap;
  float headline_bottom;  // the lowest the headline's lines reach: a margin above the buttons
  float figures_size, figures_top;
  float button_x, button_width, button_height, label_size, label_x;
  float row_top[2];
  float footer_size, footer_bottom;
};

struct LauncherLayout {
  hm_ui::Rect rect;  // the content rectangle in points

  // The whole content area of a surface: (0, 0) to its pixel size over `scale` (at least 0.001).
  static LauncherLayout for_surface(std::uint32_t width, std::uint32_t height, float scale);

  Geometry geometry() const;

  // The action under (x, y) in points: Quit on the close mark's box in every stage, the
  // buttons' rows when failed, else none. Box and row edges count as hits.
  std::optional<Action> action_at(const LauncherState& state, float x, float y) const;
};

// One frame of the launcher's screen. Keeps its point buffers and the progress spring between
// frames; main thread only.
class LauncherScreen {
 public:
  // Appends this frame's shapes to `shapes`. The spring moves with `state.elapsed`, so drawing
  // the same state twice gives the same frame (the second time the spring stands still).
  void draw(const hm_ui::TextContext& ctx, const LauncherState& state, const LauncherLayout& layout,
            ImDrawList& shapes);

  // The spring's progress fraction on the ring, its speed, and the time of the last frame.
  float shown() const { return shown_; }
  float velocity() const { return velocity_; }
  std::optional<float> last_time() const { return last_time_; }

 private:
  void advance_spring(float target, float elapsed);
  void draw_ring(const LauncherState& state, const Geometry& g, float fade, ImDrawList& shapes);
  void draw_sweep(const Geometry& g, float start, float sweep, bool spinner, float fade,
                  float elapsed, ImDrawList& shapes);

  std::vector<ImVec2> points_;  // every arc and line is generated here; never shrunk
  hm_ui::Marks marks_;
  std::string scratch_;  // the frame's figure texts
  std::optional<float> last_time_;
  float shown_ = 0.0f;
  float velocity_ = 0.0f;
};

namespace screen {

// The screen's colours, premultiplied.
inline constexpr hm_ui::Colour background{5, 7, 11, 255};
inline constexpr hm_ui::Colour glow{12, 15, 21, 255};
inline constexpr hm_ui::Colour dim{74, 72, 69, 77};
inline constexpr hm_ui::Colour mid{142, 139, 132, 148};
inline constexpr hm_ui::Colour bright{244, 239, 227, 255};
inline constexpr hm_ui::Colour accent{255, 178, 87, 255};
inline constexpr hm_ui::Colour alarm{226, 69, 47, 255};

// The fade-in factor: the easing curve over the first 0.55 s.
float fade_in(float elapsed);
// The head's 5 s breathing between 78 % and 100 %.
float pulse(float elapsed);

// The fraction the ring heads for: 0 while checking or updating the launcher, 1 when starting,
// else the stage's file or byte fraction (each at most 1).
float progress_target(const LauncherState& state);
// The fraction the percentage shows, when the stage shows one.
std::optional<double> percent_fraction(const LauncherState& state);
// "40%": the percentage text, when the stage shows one.
std::optional<std::string> percentage(const LauncherState& state);
// The stage's headline, or the failure text (owned by `state`).
std::string_view headline(const LauncherState& state);
// The figures line, "" when there is nothing to show.
std::string figures(const LauncherState& state);
// "2026.09.17.3 to 2026.09.18.1", one version, or "".
std::string footer(const LauncherState& state);
// The buttons of the frame, top row first: none unless failed.
std::span<const Action> buttons(const LauncherState& state);

// What the ring shows over its track.
struct Ring {
  enum class Kind { Nothing, Alarm, Progress, Spinner } kind = Kind::Nothing;
  float start = 0.0f;  // radians, y down, so increasing angles run clockwise
  float sweep = 0.0f;
  bool closed = false;  // a full circle
};
Ring ring(const LauncherState& state, float shown);

// Segments of an arc of `radius` sweeping `sweep` radians: ceil(sqrt(radius x sweep^2 / 1.6)),
// within 2..512; 512 when that is not a finite number.
int arc_segments(float radius, float sweep);
// Replaces `out` with the n + 1 points of the arc from `start` at angles start + sweep x i / n.
void arc_points(std::vector<ImVec2>& out, ImVec2 centre, float radius, float start, float sweep);
// Replaces `out` with the n points of a closed circle: the arc from 0 sweeping 2 pi without
// its last point.
void circle_points(std::vector<ImVec2>& out, ImVec2 centre, float radius);

}  // namespace screen
}  // namespace hm_window
