// The launcher's screen, one LauncherState at a time.
//
// Sections
//   Layout                  LauncherLayout: the surface's rectangle, the geometry of every part,
//                           action_at (which button lies under the pointer)
//   The pieces of a frame   screen::fade_in, pulse, progress_target, percentage, headline,
//                           figures, footer, buttons, ring, arc_segments / arc_points
//   Drawing                 LauncherScreen: the ring's spring, the sweep and the ring, then
//                           draw() itself in drawing order (background, close mark, ring,
//                           percentage, headline, figures, buttons, versions)
#include "window/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "ui/theme.hpp"
#include "window/format.hpp"

namespace hm_window {
namespace {

constexpr float pi = std::numbers::pi_v<float>;
constexpr float tau = 2.0f * pi;
// With y growing downwards, this angle points to twelve o'clock and larger angles run clockwise.
constexpr float top_angle = -pi / 2.0f;
constexpr float line_pen = 1.25f;  // the close mark and the button bars

// Gives nothing for a zero total, so callers can tell "not known" from "none done". Counts beyond
// the total are held at 1: 12 of 10 gives 1.0, not 1.2.
std::optional<double> fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return std::nullopt;
  return std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
}
std::optional<double> file_fraction(const LauncherState& s) {
  return fraction(s.files_done, s.files_total);
}
std::optional<double> byte_fraction(const LauncherState& s) {
  return fraction(s.bytes_done, s.bytes_total);
}

bool has_figures(const LauncherState& s) { return s.files_total != 0 || s.bytes_total != 0; }

// The fractional part in [0, 1), also for negative values.
float frac(float x) {
  const float f = x - std::floor(x);
  // For a tiny negative x the subtraction rounds up to exactly 1 (-1e-9 gives -1e-9 + 1 = 1.0f),
  // which would break the half-open range.
  return f < 1.0f ? f : 0.0f;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout

LauncherLayout LauncherLayout::for_surface(std::uint32_t width, std::uint32_t height, float scale) {
  const float s = scale >= 0.001f ? scale : 0.001f;  // NaN too
  // Converts pixels to points: 1920 x 1080 at scale 1.5 becomes 1280 x 720.
  return {{0.0f, 0.0f, static_cast<float>(width) / s, static_cast<float>(height) / s}};
}

// Sizes and most positions are fractions of u, the shorter side, measured from the top edge; only
// the footer hangs from the bottom. For 1280 x 720 points u is 720, the ring's centre lies at y =
// 277.2 with radius 100.8, and the headline starts at 277.2 + 100.8 + 48.96 = 426.96.
Geometry LauncherLayout::geometry() const {
  const float width = rect.width();
  const float height = rect.height();
  Geometry g{};
  // The floor of 1 keeps every size above zero on an empty surface.
  g.u = std::max(std::min(width, height), 1.0f);
  const float u = g.u;
  g.margin = 0.055f * u;
  g.close_radius = 0.04f * u * 0.5f;
  g.close_x = rect.min_x + g.margin + g.close_radius;
  g.close_y = rect.min_y + g.margin + g.close_radius;
  g.cx = (rect.min_x + rect.max_x) / 2.0f;
  g.cy = rect.min_y + 0.385f * u;
  g.ring_radius = 0.14f * u;
  g.ring_width = 0.0072f * u;
  g.percent_size = 0.095f * u;
  g.headline_size = 0.037f * u;
  g.headline_top = g.cy + g.ring_radius + 0.068f * u;
  g.headline_wrap = std::max(width - 2.0f * g.margin, 1.0f);
  g.figures_size = 0.029f * u;
  g.figures_top = g.headline_top + 0.076f * u;
  g.button_x = g.cx - 0.135f * u;
  g.button_width = 0.27f * u;
  g.button_height = 0.062f * u;
  g.label_size = 0.036f * u;
  g.label_x = g.button_x + 0.022f * u;
  // The row step of 0.074 u exceeds the button height of 0.062 u, so two rows never overlap and a
  // press in the gap hits neither.
  for (int i = 0; i < 2; ++i) g.row_top[i] = rect.min_y + 0.723f * u + i * 0.074f * u;
  g.headline_bottom = g.row_top[0] - g.margin;
  g.footer_size = 0.029f * u;
  g.footer_bottom = rect.max_y - g.margin;
  return g;
}

// The close mark is tested first and in every stage, over the square around its circle rather than
// the circle itself. The buttons count only after a failure. Edges belong to the areas, and a NaN
// coordinate fails the comparisons and hits nothing.
std::optional<Action> LauncherLayout::action_at(const LauncherState& state, float x,
                                                float y) const {
  const Geometry g = geometry();
  const float r = g.close_radius;
  if (g.close_x - r <= x && x <= g.close_x + r && g.close_y - r <= y && y <= g.close_y + r) {
    return Action::Quit;
  }
  if (state.stage != Stage::Failed) return std::nullopt;
  if (!(g.button_x <= x && x <= g.button_x + g.button_width)) return std::nullopt;
  // The same list drives draw(), and a button's index selects its row in both places, so what is
  // pressed matches what is shown. The list holds at most two entries, as many as row_top has rows
  // filled.
  const auto listed = screen::buttons(state);
  for (std::size_t row = 0; row < listed.size(); ++row) {
    if (g.row_top[row] <= y && y <= g.row_top[row] + g.button_height) return listed[row];
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The pieces of a frame

namespace screen {

// Eases in over the first 0.55 s and then stays at the end value; the clamp also covers a negative
// time.
float fade_in(float elapsed) {
  return hm_ui::theme::ease_out(std::clamp(elapsed / 0.55f, 0.0f, 1.0f));
}

// Swings between 0.78 and 1 with a period of 5 s: 0.78 at time 0, 1.0 at 2.5 s, and back. Taking
// the fraction first keeps the cosine's argument within one turn however long the launcher runs.
float pulse(float elapsed) {
  return 0.78f + 0.22f * (0.5f - 0.5f * std::cos(tau * frac(elapsed / 5.0f)));
}

// Verifying and applying prefer the file count, downloading and a failure the byte count, each
// falling back on the other and then on 0. A download at 1 of 4 files and 300 of 400 bytes aims at
// 0.75. Keep this order equal to percent_fraction's, or the ring and the number will disagree.
float progress_target(const LauncherState& s) {
  switch (s.stage) {
    case Stage::Checking:
    case Stage::UpdatingLauncher:
      return 0.0f;
    case Stage::Verifying:
    case Stage::Applying:
      return static_cast<float>(file_fraction(s).value_or(byte_fraction(s).value_or(0.0)));
    case Stage::Downloading:
    case Stage::Failed:
      return static_cast<float>(byte_fraction(s).value_or(file_fraction(s).value_or(0.0)));
    case Stage::Starting:
      return 1.0f;
  }
  return 0.0f;
}

// Differs from progress_target in giving nothing, rather than 0, when there is no total to measure
// against, so that no percentage is drawn.
std::optional<double> percent_fraction(const LauncherState& s) {
  switch (s.stage) {
    case Stage::Verifying:
    case Stage::Applying:
      if (auto f = file_fraction(s)) return f;
      return byte_fraction(s);
    case Stage::Downloading:
    case Stage::Failed:
      if (auto f = byte_fraction(s)) return f;
      return file_fraction(s);
    case Stage::Starting:
      return 1.0;
    case Stage::Checking:
    case Stage::UpdatingLauncher:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> percentage(const LauncherState& s) {
  const auto f = percent_fraction(s);
  if (!f) return std::nullopt;
  // Rounds down, so 0.996 reads 99% and not 100%.
  return fmt::format("{}%", static_cast<unsigned>(std::floor(*f * 100.0)));
}

// The view does not own its text; for a failure it refers to what `s.failure` holds and must be
// used before that changes.
std::string_view headline(const LauncherState& s) {
  switch (s.stage) {
    case Stage::Checking:
      return "Checking for updates";
    case Stage::Verifying:
      return "Checking what is on disk";
    case Stage::Downloading:
      return "Downloading";
    case Stage::Applying:
      return "Applying update";
    case Stage::UpdatingLauncher:
      return "Updating the launcher";
    case Stage::Starting:
      return "Starting";
    case Stage::Failed:
      return s.failure ? std::string_view(*s.failure) : "The update stopped";
  }
  return "";
}

std::string figures(const LauncherState& s) {
  std::string line;
  // Puts the separator before every part except the first, so a missing part leaves no stray dot.
  auto part = [&line](const std::string& text) {
    if (!line.empty()) line += " \u00B7 ";
    line += text;
  };
  const bool counting =
      s.stage == Stage::Verifying || s.stage == Stage::Downloading || s.stage == Stage::Applying;
  if (counting && s.files_total != 0) {
    part(fmt::format("{} of {} files", format::count(s.files_done), format::count(s.files_total)));
  }
  if (s.stage == Stage::Downloading) {
    if (s.bytes_total != 0) {
      part(fmt::format("{} of {}", format::size(s.bytes_done), format::size(s.bytes_total)));
    }
    // A positive rate is needed for the division below. The time left also needs the total to
    // exceed the bytes done, since the unsigned subtraction would otherwise wrap: 600 - 200 bytes
    // at 100 a second leave 4 seconds.
    if (s.rate > 0.0) {
      part(format::rate(s.rate));
      if (s.bytes_total > s.bytes_done) {
        const double left = static_cast<double>(s.bytes_total - s.bytes_done) / s.rate;
        part(fmt::format("{} left", format::duration(left)));
      }
    }
  }
  return line;
}

std::string footer(const LauncherState& s) {
  if (s.installed && s.offered) {
    if (*s.installed == *s.offered) return *s.installed;
    return fmt::format("{} to {}", *s.installed, *s.offered);
  }
  if (s.installed) return *s.installed;
  if (s.offered) return *s.offered;
  return "";
}

std::span<const Action> buttons(const LauncherState& s) {
  // Static, because the returned span refers to it after the call. Trying again comes first so
  // that taking one entry drops only the offer to play.
  static constexpr Action both[] = {Action::TryAgain, Action::PlayAnyway};
  if (s.stage != Stage::Failed) return {};
  return std::span(both).first(s.playable ? 2 : 1);
}

// Turns the stage and the spring's value into an arc. A value of 0.25 while downloading gives a
// quarter turn from the top; a sweep of 0.001 radians or less gives an empty Ring.
Ring ring(const LauncherState& s, float shown) {
  const float p = std::clamp(shown, 0.0f, 1.0f);  // NaN stays NaN and draws nothing below
  switch (s.stage) {
    case Stage::Failed: {
      // A failure before any totals are known has no progress to show, so it takes the full ring.
      const float sweep = has_figures(s) ? p * tau : tau;
      // A sweep this close to a full turn becomes a closed ring, which draw_ring strokes as a loop
      // without ends.
      if (sweep >= tau - 0.001f) return {Ring::Kind::Alarm, 0.0f, tau, true};
      if (sweep > 0.001f) return {Ring::Kind::Alarm, top_angle, sweep, false};
      return {};
    }
    case Stage::Verifying:
    case Stage::Downloading:
    case Stage::Applying:
      // Without totals there is no progress to show, so the stage leaves the switch for the
      // spinner below.
      if (!has_figures(s)) break;
      [[fallthrough]];
    case Stage::Starting: {
      const float sweep = p * tau;
      if (sweep > 0.001f) return {Ring::Kind::Progress, top_angle, sweep, false};
      return {};
    }
    case Stage::Checking:
    case Stage::UpdatingLauncher:
      break;
  }
  // One clockwise turn every 1.4 s.
  return {Ring::Kind::Spinner, frac(s.elapsed / 1.4f) * tau + top_angle, pi / 2.0f, false};
}

int arc_segments(float radius, float sweep) {
  const double n = std::ceil(std::sqrt(static_cast<double>(radius) * sweep * sweep / 1.6));
  // Checked before the cast, because converting NaN or infinity to int is undefined.
  if (!std::isfinite(n)) return 512;
  return static_cast<int>(std::clamp(n, 2.0, 512.0));
}

// Replaces the contents of `out` with n + 1 points for n segments, both ends included.
void arc_points(std::vector<ImVec2>& out, ImVec2 centre, float radius, float start, float sweep) {
  out.clear();
  const int n = arc_segments(radius, sweep);
  for (int i = 0; i <= n; ++i) {
    const float angle = start + sweep * static_cast<float>(i) / static_cast<float>(n);
    out.emplace_back(centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle));
  }
}

void circle_points(std::vector<ImVec2>& out, ImVec2 centre, float radius) {
  arc_points(out, centre, radius, 0.0f, tau);
  // After a full turn the last point falls on the first. It is dropped because the closed stroke
  // joins the ends itself.
  out.pop_back();
}

}  // namespace screen

// ---------------------------------------------------------------------------------------------
// Drawing

void LauncherScreen::advance_spring(float target, float elapsed) {
  // The first frame jumps straight to the target, so the ring does not sweep up from zero when
  // there is already progress.
  if (!last_time_) {
    shown_ = target;
    velocity_ = 0.0f;
  } else {
    float dt = elapsed - *last_time_;
    if (dt > 0.0f && std::isfinite(dt)) {
      // A spring left alone for ten seconds has long come to rest; stepping through a longer
      // gap would only spin, and in single precision would never reach its end.
      dt = std::min(dt, 10.0f);
      while (dt > 0.0f) {
        // Steps of at most 1/120 s keep the motion steady whatever the frame rate; a 0.02 s frame
        // takes two full steps and a shorter third. Velocity is updated before position, which
        // uses the new value: from 0 towards 1, the first step gives a velocity of 2.1875 and a
        // position of about 0.018. With these constants the damping is practically critical, so
        // the ring settles without visible overshoot.
        const float h = std::min(dt, 1.0f / 120.0f);
        velocity_ += h * ((target - shown_) * 210.0f - velocity_ * 26.0f) / 0.8f;
        shown_ += h * velocity_;
        dt -= h;
      }
    }
  }
  // Also renewed when the step was skipped, so after the clock has gone back the next frame
  // measures from the new time.
  last_time_ = elapsed;
}

// Splits the arc in two: the last quarter turn, or less if the arc is shorter, brightens towards
// its leading end, and whatever precedes it has one flat colour. A half turn is thus a quarter of
// tail and a quarter of head.
void LauncherScreen::draw_sweep(const Geometry& g, float start, float sweep, bool spinner,
                                float fade, float elapsed, ImDrawList& shapes) {
  const ImVec2 centre(g.cx, g.cy);
  const hm_ui::Colour tail = hm_ui::scaled(hm_ui::scaled(screen::accent, 0.55f), fade);
  const float head = std::min(sweep, pi / 2.0f);
  if (sweep > head) {
    screen::arc_points(points_, centre, g.ring_radius, start, sweep - head);
    marks_.stroke(points_, false, {g.ring_width, tail, false}, shapes);
  }
  // A progress head starts in the tail's colour, so the two parts meet without a step. A spinner
  // is exactly a quarter turn, has no tail, and starts from the default Colour.
  const hm_ui::Colour head_start = spinner ? hm_ui::Colour{} : tail;
  const hm_ui::Colour head_end = hm_ui::scaled(screen::accent, fade * screen::pulse(elapsed));
  screen::arc_points(points_, centre, g.ring_radius, start + sweep - head, head);
  marks_.fade(points_, {g.ring_width, head_start, false}, head_end, shapes);
}

// Reads the spring's value, so advance_spring must already have run for this frame, as draw() sees
// to.
void LauncherScreen::draw_ring(const LauncherState& state, const Geometry& g, float fade,
                               ImDrawList& shapes) {
  const screen::Ring ring = screen::ring(state, shown_);
  const ImVec2 centre(g.cx, g.cy);
  switch (ring.kind) {
    case screen::Ring::Kind::Nothing:
      return;
    case screen::Ring::Kind::Alarm: {
      const hm_ui::Pen pen{g.ring_width, hm_ui::scaled(screen::alarm, fade), false};
      if (ring.closed) {
        screen::circle_points(points_, centre, g.ring_radius);
      } else {
        screen::arc_points(points_, centre, g.ring_radius, ring.start, ring.sweep);
      }
      marks_.stroke(points_, ring.closed, pen, shapes);
      return;
    }
    case screen::Ring::Kind::Progress:
    case screen::Ring::Kind::Spinner:
      draw_sweep(g, ring.start, ring.sweep, ring.kind == screen::Ring::Kind::Spinner, fade,
                 state.elapsed, shapes);
      return;
  }
}

// The order of the calls is the order of painting, later shapes lying over earlier ones. points_
// and scratch_ are shared by all the pieces, so each piece must be handed to its drawing call
// before the next one refills them.
void LauncherScreen::draw(const hm_ui::TextContext& ctx, const LauncherState& state,
                          const LauncherLayout& layout, ImDrawList& shapes) {
  using hm_ui::Align;
  using hm_ui::Face;
  using hm_ui::scaled;
  advance_spring(screen::progress_target(state), state.elapsed);
  const float f = screen::fade_in(state.elapsed);
  const Geometry g = layout.geometry();
  const hm_ui::Colour dim = scaled(screen::dim, f);
  const hm_ui::Colour mid = scaled(screen::mid, f);

  // 1. Background, never faded.
  hm_ui::veil(layout.rect, shapes, 1.0f, screen::background, screen::glow);

  // 2. Close mark.
  screen::circle_points(points_, {g.close_x, g.close_y}, g.close_radius);
  marks_.stroke(points_, true, {line_pen, dim, true}, shapes);
  // The cross's tips lie 0.4 x √2, about 0.57, of the radius from the centre and so stay inside
  // the circle.
  const float d = 0.4f * g.close_radius;
  for (const float side : {1.0f, -1.0f}) {
    points_.assign({{g.close_x - d, g.close_y - side * d}, {g.close_x + d, g.close_y + side * d}});
    marks_.stroke(points_, false, {line_pen, mid, true}, shapes);
  }

  // 3. Ring track, 4. what the ring shows.
  screen::circle_points(points_, {g.cx, g.cy}, g.ring_radius);
  // The dim full circle goes first so that the arc from draw_ring covers it.
  marks_.stroke(points_, true, {g.ring_width, dim, false}, shapes);
  draw_ring(state, g, f, shapes);

  // 5. Percentage, from the counts themselves rather than the spring.
  if (const auto fraction = screen::percent_fraction(state)) {
    scratch_.clear();
    // Keep the format and the rounding in step with screen::percentage, which builds the same text
    // as a new string.
    fmt::format_to(std::back_inserter(scratch_), "{}%",
                   static_cast<unsigned>(std::floor(*fraction * 100.0)));
    hm_ui::text(ctx, {Align::Centre, Align::Centre},
                {scratch_, g.percent_size, scaled(screen::bright, f), Face::Display}, shapes, g.cx,
                g.cy);
  }

  // 6. Headline; a failure too long for its room is cut short of the buttons (the log keeps
  // the whole of it).
  hm_ui::text_wrapped(ctx, {screen::headline(state), g.headline_size, mid, Face::Text}, shapes,
                      g.cx, g.headline_top, g.headline_wrap, g.headline_bottom);

  // 7. Figures; their place does not depend on how the headline wrapped.
  scratch_ = screen::figures(state);
  if (!scratch_.empty()) {
    hm_ui::text(ctx, {Align::Centre, Align::Start}, {scratch_, g.figures_size, dim, Face::Display},
                shapes, g.cx, g.figures_top);
  }

  // 8. Buttons.
  const auto listed = screen::buttons(state);
  for (std::size_t row = 0; row < listed.size(); ++row) {
    const float top = g.row_top[row];
    // Only a bar at the left edge is drawn; the area that action_at accepts runs from it across
    // the whole button width, under the label.
    points_.assign({{g.button_x, top}, {g.button_x, top + g.button_height}});
    marks_.stroke(points_, false, {line_pen, dim, true}, shapes);
    hm_ui::text(ctx, {Align::Start, Align::Centre},
                {text(listed[row]), g.label_size, mid, Face::Display}, shapes, g.label_x,
                top + g.button_height / 2.0f);
  }

  // 9. Versions.
  scratch_ = screen::footer(state);
  // Empty when neither an installed nor an offered version is known.
  if (!scratch_.empty()) {
    hm_ui::text(ctx, {Align::Centre, Align::End}, {scratch_, g.footer_size, dim, Face::Display},
                shapes, g.cx, g.footer_bottom);
  }
}

}  // namespace hm_window
