// Sections: the layout, the pieces of a frame, then drawing whole frames.
#include "window/screen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "support/failure_texts.hpp"
#include "ui/canvas.hpp"

namespace hm_window {
namespace {

using screen::Ring;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Single precision like the screen's own angles, so some sweeps and starts below can be compared
// exactly instead of within a tolerance.
constexpr float pi = std::numbers::pi_v<float>;
// The shorter side, 380, becomes the unit, so sizes in the layout test are fractions of it: the
// margin 20.9 is 0.055 x 380 and the ring radius 53.2 is 0.14 x 380.
constexpr LauncherLayout window{{0, 0, 640, 380}};

// A run caught mid-download. The two fractions differ on purpose of the checks: files give 1204 /
// 6455 = 0.187 and bytes 1.8 / 4.4 = 0.409, so a test can tell which one a stage uses. At 2.2 s
// the 0.55 s fade-in is over.
LauncherState downloading() {
  LauncherState s;
  s.installed = "2026.09.17.3";
  s.offered = "2026.09.18.1";
  s.files_done = 1204;
  s.files_total = 6455;
  s.bytes_done = 1'800'000'000;
  s.bytes_total = 4'400'000'000;
  s.rate = 22'000'000.0;
  s.elapsed = 2.2f;
  s.stage = Stage::Downloading;
  return s;
}

// Keeps the download's counters, so the alarm ring and the percentage still have a fraction to
// show. `playable` decides whether the second button, PlayAnyway, is offered.
LauncherState failed(bool playable = true) {
  LauncherState s = downloading();
  s.rate = 0;
  s.stage = Stage::Failed;
  s.failure = "the connection was reset while reading the release archive";
  s.playable = playable;
  return s;
}

// A stage with its counters left at their defaults, which the tests expect to read as "no total
// known": the counting stages then show a spinner and no percentage.
LauncherState bare(Stage stage) {
  LauncherState s;
  s.stage = stage;
  s.elapsed = 2.2f;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Layout

TEST(LauncherLayout, PlacesEverythingForTheWindowSize) {
  const Geometry g = window.geometry();
  EXPECT_FLOAT_EQ(g.u, 380);
  EXPECT_FLOAT_EQ(g.margin, 20.9f);
  EXPECT_FLOAT_EQ(g.close_radius, 7.6f);
  EXPECT_FLOAT_EQ(g.close_x, 28.5f);
  EXPECT_FLOAT_EQ(g.close_y, 28.5f);
  EXPECT_FLOAT_EQ(g.cx, 320);
  EXPECT_FLOAT_EQ(g.cy, 146.3f);
  EXPECT_FLOAT_EQ(g.ring_radius, 53.2f);
  EXPECT_FLOAT_EQ(g.ring_width, 2.736f);
  EXPECT_FLOAT_EQ(g.percent_size, 36.1f);
  EXPECT_FLOAT_EQ(g.headline_size, 14.06f);
  EXPECT_FLOAT_EQ(g.headline_top, 225.34f);
  // The width less a margin on both sides: 640 - 2 x 20.9 = 598.2.
  EXPECT_FLOAT_EQ(g.headline_wrap, 598.2f);
  // One margin above the first button row: 274.74 - 20.9 = 253.84. The long-failure test relies on
  // this bound.
  EXPECT_FLOAT_EQ(g.headline_bottom, 253.84f);
  EXPECT_FLOAT_EQ(g.figures_size, 11.02f);
  EXPECT_FLOAT_EQ(g.figures_top, 254.22f);
  // The buttons are centred under the ring: 320 - 102.6 / 2 = 268.7.
  EXPECT_FLOAT_EQ(g.button_x, 268.7f);
  EXPECT_FLOAT_EQ(g.button_width, 102.6f);
  EXPECT_FLOAT_EQ(g.row_top[0], 274.74f);
  EXPECT_FLOAT_EQ(g.row_top[1], 302.86f);
  EXPECT_FLOAT_EQ(g.button_height, 23.56f);
  EXPECT_FLOAT_EQ(g.label_size, 13.68f);
  EXPECT_FLOAT_EQ(g.label_x, 277.06f);
  EXPECT_FLOAT_EQ(g.footer_size, 11.02f);
  EXPECT_FLOAT_EQ(g.footer_bottom, 359.1f);
}

TEST(LauncherLayout, CoversTheSurfaceInPointsAndNeverShrinksBelowOneUnit) {
  EXPECT_EQ(LauncherLayout::for_surface(1280, 760, 2.0f).rect, (hm_ui::Rect{0, 0, 640, 380}));
  // Zero, negative and NaN scales must all land on the 0.001 floor, giving 3 / 0.001 = 3000
  // points. NaN compares false with everything, so with std::max the order of the operands decides
  // whether it is caught.
  for (const float scale : {0.0f, -2.0f, std::nanf("")}) {
    const hm_ui::Rect rect = LauncherLayout::for_surface(3, 2, scale).rect;
    EXPECT_FLOAT_EQ(rect.max_x, 3000) << scale;
    EXPECT_FLOAT_EQ(rect.max_y, 2000) << scale;
  }
  // With no area the unit stays at 1, and the wrap width, which would be 0 - 2 x 0.055 = -0.11, is
  // also held at 1.
  const Geometry tiny = LauncherLayout{{0, 0, 0, 0}}.geometry();
  EXPECT_EQ(tiny.u, 1.0f);
  EXPECT_EQ(tiny.headline_wrap, 1.0f);
  // A wide window is measured by its height and centred on its width.
  const Geometry wide = LauncherLayout{{100, 0, 1100, 380}}.geometry();
  // The rectangle is 1000 wide and starts at x = 100, so the centre is 100 + 500 and the close
  // mark 100 + 28.5: positions count from the rectangle's left edge, not from 0.
  EXPECT_FLOAT_EQ(wide.u, 380);
  EXPECT_FLOAT_EQ(wide.cx, 600);
  EXPECT_FLOAT_EQ(wide.close_x, 128.5f);
}

TEST(LauncherLayout, HitBoxesIncludeTheirEdges) {
  const Geometry g = window.geometry();
  // The edges are summed from the geometry rather than typed in, because inclusive comparisons at
  // an exact edge would fail on the last bit of a rounded literal.
  const float right = g.button_x + g.button_width;
  const float row0_bottom = g.row_top[0] + g.button_height;
  const float row1_bottom = g.row_top[1] + g.button_height;
  struct Case {
    LauncherState state;
    float x, y;
    std::optional<Action> action;
  };
  // The corner cases show that the close mark answers on its square box, not its circle: a corner
  // lies 7.6 x 1.41 = 10.7 from the centre, beyond the radius. 36.11 is just past the box's right
  // edge at 36.1. Between the rows is a gap of 302.86 - 298.30 = 4.56 points that hits nothing.
  const Case cases[] = {
      {downloading(), 28.5f - 7.6f, 28.5f - 7.6f, Action::Quit},  // corner of the close box
      {downloading(), 28.5f + 7.6f, 28.5f + 7.6f, Action::Quit},
      {failed(), 36.11f, 28.5f, std::nullopt},
      {downloading(), g.button_x, g.row_top[0], std::nullopt},  // no buttons unless failed
      {failed(), g.button_x, g.row_top[0], Action::TryAgain},
      {failed(), right, row0_bottom, Action::TryAgain},
      {failed(), right + 0.01f, g.row_top[0] + 5, std::nullopt},
      {failed(), g.button_x - 0.01f, g.row_top[0] + 5, std::nullopt},
      {failed(), g.button_x + 5, row0_bottom + 0.5f, std::nullopt},  // the gap between rows
      {failed(), g.button_x + 5, g.row_top[1], Action::PlayAnyway},
      {failed(), g.button_x + 5, row1_bottom, Action::PlayAnyway},
      {failed(), g.button_x + 5, row1_bottom + 0.01f, std::nullopt},
      {failed(false), g.button_x + 5, g.row_top[1] + 5, std::nullopt},
      {failed(false), 30, 30, Action::Quit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window.action_at(c.state, c.x, c.y), c.action)
        << key(c.state.stage) << " at " << c.x << ", " << c.y;
  }
}

// ---------------------------------------------------------------------------------------------
// The pieces of a frame

TEST(Screen, ShowsEachStageItsOwnWay) {
  struct Case {
    LauncherState state;
    Ring::Kind ring;
    std::optional<std::string> percentage;
    std::vector<Action> buttons;
    std::string headline;
  };
  // 812 / 2140 = 0.379, which shows as 37%: the percentage is cut down, not rounded.
  LauncherState verifying = bare(Stage::Verifying);
  verifying.files_done = 812;
  verifying.files_total = 2140;
  // Without a file total, Applying falls back on bytes, 1 / 3 giving 33%. When both totals are
  // known, files win, as the next test checks.
  LauncherState applying = bare(Stage::Applying);
  applying.bytes_done = 1;
  applying.bytes_total = 3;
  // No failure text, so the headline must use its fallback wording, and no totals, so the alarm
  // ring comes without a percentage.
  LauncherState failed_bare = bare(Stage::Failed);
  const Case cases[] = {
      {bare(Stage::Checking), Ring::Kind::Spinner, std::nullopt, {}, "Checking for updates"},
      {verifying, Ring::Kind::Progress, "37%", {}, "Checking what is on disk"},
      {bare(Stage::Verifying), Ring::Kind::Spinner, std::nullopt, {}, "Checking what is on disk"},
      {downloading(), Ring::Kind::Progress, "40%", {}, "Downloading"},
      {bare(Stage::Downloading), Ring::Kind::Spinner, std::nullopt, {}, "Downloading"},
      {applying, Ring::Kind::Progress, "33%", {}, "Applying update"},
      {bare(Stage::UpdatingLauncher),
       Ring::Kind::Spinner,
       std::nullopt,
       {},
       "Updating the launcher"},
      {bare(Stage::Starting), Ring::Kind::Progress, "100%", {}, "Starting"},
      {failed(),
       Ring::Kind::Alarm,
       "40%",
       {Action::TryAgain, Action::PlayAnyway},
       "the connection was reset while reading the release archive"},
      {failed(false),
       Ring::Kind::Alarm,
       "40%",
       {Action::TryAgain},
       "the connection was reset while reading the release archive"},
      {failed_bare, Ring::Kind::Alarm, std::nullopt, {Action::TryAgain}, "The update stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(key(c.state.stage));
    // The target is passed as the shown fraction, as if the spring had already settled; a value of
    // 0 would turn the Progress cases into Nothing.
    EXPECT_EQ(screen::ring(c.state, screen::progress_target(c.state)).kind, c.ring);
    EXPECT_EQ(screen::percentage(c.state), c.percentage);
    // The buttons come back as a span, copied into a vector so that order and length are compared
    // together.
    const auto listed = screen::buttons(c.state);
    EXPECT_EQ(std::vector<Action>(listed.begin(), listed.end()), c.buttons);
    EXPECT_EQ(screen::headline(c.state), c.headline);
  }
}

TEST(Screen, AimsTheRingAtTheStagesOwnFraction) {
  LauncherState s = downloading();  // 1204 / 6455 files, 1.8 / 4.4 GB
  const float files = 1204.0f / 6455.0f;
  const float bytes = 1.8f / 4.4f;
  // The counters stay the same and only the stage changes, so each target shows the stage's own
  // choice: Verifying and Applying take files, Downloading and Failed take bytes, and the others
  // ignore the counters.
  const std::pair<Stage, float> cases[] = {
      {Stage::Checking, 0.0f},  {Stage::Verifying, files},       {Stage::Downloading, bytes},
      {Stage::Applying, files}, {Stage::UpdatingLauncher, 0.0f}, {Stage::Starting, 1.0f},
      {Stage::Failed, bytes},
  };
  for (const auto& [stage, target] : cases) {
    s.stage = stage;
    EXPECT_FLOAT_EQ(screen::progress_target(s), target) << key(stage);
  }
  s.stage = Stage::Downloading;
  s.bytes_done = 9'000'000'000;  // more than the total counts as all
  EXPECT_EQ(screen::progress_target(s), 1.0f);
  EXPECT_EQ(screen::percentage(s), "100%");
}

TEST(Screen, SweepsTheRingFromTheTop) {
  const float p = 0.4090909f;
  const Ring progress = screen::ring(downloading(), p);
  // With y pointing down, -pi / 2 is twelve o'clock and a growing sweep runs clockwise.
  EXPECT_EQ(progress.start, -pi / 2);
  EXPECT_FLOAT_EQ(progress.sweep, p * 2 * pi);
  // A sweep of 0.0001 x 2 pi, about 0.0006 radians, is too short to draw, so there is no ring over
  // the track.
  EXPECT_EQ(screen::ring(downloading(), 0.0001f).kind, Ring::Kind::Nothing);
  EXPECT_EQ(screen::ring(bare(Stage::Starting), 1.4f).sweep, 2 * pi);  // clamped

  // A failure freezes the arc where progress stopped instead of alarming the whole ring.
  const Ring partial = screen::ring(failed(), p);
  EXPECT_FALSE(partial.closed);
  EXPECT_FLOAT_EQ(partial.sweep, p * 2 * pi);
  // Almost full counts as a closed circle, and so does a failure with no totals at all. A failure
  // with known totals but nothing shown draws nothing, so the zero of "no progress" and the zero
  // of "unknown" look different.
  EXPECT_TRUE(screen::ring(failed(), 0.99999f).closed);
  EXPECT_TRUE(screen::ring(bare(Stage::Failed), 0.0f).closed);
  EXPECT_EQ(screen::ring(failed(), 0.0f).kind, Ring::Kind::Nothing);

  // The spinner turns once every 1.4 s, a quarter of the ring long, also before time zero.
  LauncherState checking = bare(Stage::Checking);
  // Turns are the fraction of elapsed / 1.4: 2.2 / 1.4 = 1.571 leaves 0.571. For -0.35 the
  // quotient is -0.25 and must wrap up to 0.75, where a plain fmod would keep the minus sign.
  for (const auto& [elapsed, turns] :
       {std::pair{0.0f, 0.0f}, {0.35f, 0.25f}, {2.2f, 0.5714286f}, {-0.35f, 0.75f}}) {
    checking.elapsed = elapsed;
    const Ring spinner = screen::ring(checking, 0.0f);
    EXPECT_NEAR(spinner.start, turns * 2 * pi - pi / 2, 1e-4) << elapsed;
    EXPECT_FLOAT_EQ(spinner.sweep, pi / 2);
  }
}

TEST(Screen, FiguresLineNamesWhatIsBeingCounted) {
  // The time left is (4.4 - 1.8) GB / 22 MB/s = 118 s, shown as 2 min. Units are decimal, and the
  // 22 MB/s here has no decimal place while the 1.0 MB/s below has one.
  EXPECT_EQ(screen::figures(downloading()),
            "1,204 of 6,455 files \u00B7 1.8 GB of 4.4 GB \u00B7 22 MB/s \u00B7 2 min left");
  LauncherState s = downloading();
  s.rate = 0;  // hides the rate and the time left
  EXPECT_EQ(screen::figures(s), "1,204 of 6,455 files \u00B7 1.8 GB of 4.4 GB");
  s.rate = 1e6;
  s.bytes_done = s.bytes_total;  // hides only the time left
  EXPECT_EQ(screen::figures(s), "1,204 of 6,455 files \u00B7 4.4 GB of 4.4 GB \u00B7 1.0 MB/s");
  // Parts with a zero total drop out together with their separators, so the rate can stand alone.
  s.files_total = 0;
  s.bytes_total = 0;
  EXPECT_EQ(screen::figures(s), "1.0 MB/s");
  // The rate is still 1e6 here, so its absence from the text comes from the stage and not from a
  // missing value.
  s.stage = Stage::Applying;
  s.files_done = 4103;
  s.files_total = 6455;
  EXPECT_EQ(screen::figures(s), "4,103 of 6,455 files");  // bytes and rate only while downloading
  for (const Stage stage :
       {Stage::Checking, Stage::UpdatingLauncher, Stage::Starting, Stage::Failed}) {
    // The file counts and the rate are still set, which makes the empty line a result of the stage
    // alone.
    s.stage = stage;
    EXPECT_THAT(screen::figures(s), IsEmpty()) << key(stage);
  }
  EXPECT_THAT(screen::figures(bare(Stage::Downloading)), IsEmpty());
}

TEST(Screen, FooterShowsTheVersionsItKnows) {
  LauncherState s;
  EXPECT_EQ(screen::footer(s), "");
  s.installed = "2026.09.17.3";
  EXPECT_EQ(screen::footer(s), "2026.09.17.3");
  s.offered = "2026.09.18.1";
  EXPECT_EQ(screen::footer(s), "2026.09.17.3 to 2026.09.18.1");
  // Equal versions collapse into one, so an up-to-date launcher does not read as moving from a
  // version to itself.
  s.offered = "2026.09.17.3";
  EXPECT_EQ(screen::footer(s), "2026.09.17.3");
  // With nothing installed, the offered version is shown by itself.
  s.installed.reset();
  EXPECT_EQ(screen::footer(s), "2026.09.17.3");
}

TEST(Screen, FadesInOverTheFirstHalfSecond) {
  EXPECT_EQ(screen::fade_in(0.0f), 0.0f);
  EXPECT_EQ(screen::fade_in(-1.0f), 0.0f);
  // 0.2 s is only 36% of the 0.55 s, yet the factor is past one half: the curve rises fast and
  // then levels off.
  EXPECT_GT(screen::fade_in(0.2f), 0.5f);
  EXPECT_LT(screen::fade_in(0.2f), 1.0f);
  EXPECT_FLOAT_EQ(screen::fade_in(0.55f), 1.0f);
  EXPECT_FLOAT_EQ(screen::fade_in(2.2f), 1.0f);
  // The pulse starts at its lowest, peaks half-way through its 5 s period and is back at 0.78 at
  // the end.
  EXPECT_FLOAT_EQ(screen::pulse(0.0f), 0.78f);
  EXPECT_FLOAT_EQ(screen::pulse(2.5f), 1.0f);
  EXPECT_FLOAT_EQ(screen::pulse(5.0f), 0.78f);
}

TEST(Screen, ArcsAreCutFinerTheLongerTheyAre) {
  // The first case works out as sqrt(53.2 x 39.48 / 1.6) = 36.23, rounded up to 37. The sweep is
  // squared under the root, so a quarter of it needs about a quarter of the segments: 9.06,
  // rounded up to 10. A negative radius makes the root NaN, which takes the upper limit.
  const std::tuple<float, float, int> cases[] = {
      {53.2f, 2 * pi, 37},  // the ring: ceil(36.23)
      {7.6f, 2 * pi, 14},   // the close mark
      {53.2f, pi / 2, 10},  // the spinner
      {0.01f, 0.1f, 2},     // at least two
      {0.0f, 0.0f, 2},
      {1e6f, 2 * pi, 512},  // at most 512
      {-1.0f, 1.0f, 512},   // not a number
      {std::numeric_limits<float>::infinity(), 1.0f, 512},
  };
  for (const auto& [radius, sweep, n] : cases) {
    EXPECT_EQ(screen::arc_segments(radius, sweep), n) << radius << " " << sweep;
  }

  std::vector<ImVec2> points;
  // Ten segments need eleven points, both ends included.
  screen::arc_points(points, {320, 146.3f}, 53.2f, -pi / 2, pi / 2);
  ASSERT_EQ(points.size(), 11u);
  EXPECT_NEAR(points.front().x, 320, 1e-4);
  EXPECT_NEAR(points.front().y, 146.3f - 53.2f, 1e-4);  // the top
  EXPECT_NEAR(points.back().x, 320 + 53.2f, 1e-4);      // a quarter turn clockwise
  EXPECT_NEAR(points.back().y, 146.3f, 1e-4);

  // The same vector is reused, so the size check below also proves that the old eleven points were
  // replaced, not added to.
  screen::circle_points(points, {0, 0}, 53.2f);
  ASSERT_EQ(points.size(), 37u);  // the closing point is dropped
  EXPECT_NEAR(points.front().x, 53.2f, 1e-4);
  EXPECT_NEAR(points.back().y, 53.2f * std::sin(2 * pi * 36 / 37), 1e-3);
}

// ---------------------------------------------------------------------------------------------
// Drawing

class DrawScreen : public ::testing::Test {
 protected:
  // One canvas with its fonts serves the whole suite; it is created once, and the tests share its
  // glyph atlas.
  static void SetUpTestSuite() {
    auto created = hm_ui::Canvas::create(hm_ui::fonts::definitions());
    ASSERT_TRUE(created) << created.error().to_string();
    canvas_ = new hm_ui::Canvas(std::move(*created));
  }
  static void TearDownTestSuite() { delete canvas_; }

  // Draws one frame and returns a copy of its vertices, so several frames can be held side by side
  // whatever the canvas draws next. `ppp` is pixels per point. The caller keeps the screen, since
  // its spring carries over from one call to the next.
  static std::vector<ImDrawVert> draw(LauncherScreen& screen, const LauncherState& state,
                                      const LauncherLayout& layout = window, float ppp = 2.0f) {
    const ImDrawList& list =
        canvas_->frame(layout.rect, ppp, [&](const hm_ui::TextContext& ctx, ImDrawList& shapes) {
          screen.draw(ctx, state, layout, shapes);
        });
    return {list.VtxBuffer.begin(), list.VtxBuffer.end()};
  }

  static hm_ui::Canvas* canvas_;
};
hm_ui::Canvas* DrawScreen::canvas_ = nullptr;

TEST_F(DrawScreen, FirstFrameIsTheBackgroundAlone) {
  for (const LauncherState& base : {downloading(), failed(), bare(Stage::Checking)}) {
    LauncherState state = base;
    // At time zero the fade factor is 0, and premultiplied colours faded that far become all
    // zeros, so only the two background colours may remain.
    state.elapsed = 0.0f;
    LauncherScreen screen;
    const auto vertices = draw(screen, state);
    for (const ImDrawVert& v : vertices) {
      const auto c = hm_ui::Colour::unpacked(v.col);
      EXPECT_TRUE(c == screen::background || c == screen::glow || c == hm_ui::Colour{})
          << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a);
    }
  }
}

TEST_F(DrawScreen, FadedInFrameUsesThePaletteAndMakesNoNaNs) {
  for (const Stage stage : all_stages) {
    // Each stage runs with full counters and with none, on the normal window, an empty one and a
    // very flat one, where zero totals or sizes could turn into divisions by zero.
    for (const LauncherState& base : {downloading(), bare(stage)}) {
      LauncherState state = base;
      state.stage = stage;
      for (const LauncherLayout& layout :
           {window, LauncherLayout{{0, 0, 0, 0}}, LauncherLayout{{0, 0, 4000, 30}}}) {
        LauncherScreen screen;
        const auto vertices = draw(screen, state, layout);
        ASSERT_FALSE(vertices.empty());
        for (const ImDrawVert& v : vertices) {
          ASSERT_TRUE(std::isfinite(v.pos.x) && std::isfinite(v.pos.y)) << key(stage);
        }
      }
    }
  }
  // The percentage in bright and the arc's head in accent appear once faded in.
  LauncherScreen screen;
  LauncherState state = downloading();
  state.elapsed = 2.5f;  // the pulse at its height
  const auto vertices = draw(screen, state);
  // The colours are matched exactly, which works only because the fade and the pulse both stand at
  // 1 here; any other factor would scale the channels.
  bool bright = false, accent = false, alarm = false;
  for (const ImDrawVert& v : vertices) {
    const auto c = hm_ui::Colour::unpacked(v.col);
    bright |= c == screen::bright;
    accent |= c == screen::accent;
    alarm |= c == screen::alarm;
  }
  EXPECT_TRUE(bright);
  EXPECT_TRUE(accent);
  EXPECT_FALSE(alarm);
}

TEST_F(DrawScreen, SpringSnapsOnTheFirstFrameAndEasesAfter) {
  LauncherScreen screen;
  EXPECT_FALSE(screen.last_time());
  LauncherState state = downloading();
  // With no earlier frame there is no time step, so the spring starts on its target at rest
  // instead of sweeping up from 0.
  draw(screen, state);
  EXPECT_FLOAT_EQ(screen.shown(), 1.8f / 4.4f);
  EXPECT_EQ(screen.velocity(), 0.0f);
  EXPECT_EQ(screen.last_time(), 2.2f);

  // The target jumps from 0.41 to 1, and a single frame of 1/60 s may cover only part of that
  // distance.
  state.bytes_done = state.bytes_total;
  state.elapsed += 1.0f / 60.0f;
  draw(screen, state);
  const float one_frame = screen.shown();
  EXPECT_GT(one_frame, 1.8f / 4.4f);
  EXPECT_LT(one_frame, 1.0f);
  EXPECT_GT(screen.velocity(), 0.0f);

  // Time standing still or running backwards leaves the spring where it is.
  for (const float elapsed : {state.elapsed, state.elapsed - 1.0f, std::nanf("")}) {
    LauncherState same = state;
    same.elapsed = elapsed;
    const float shown = screen.shown();
    draw(screen, same);
    EXPECT_EQ(screen.shown(), shown);
  }
  // A long gap lets it settle, and a huge one does not hang the frame.
  state.elapsed = 1e9f;
  LauncherScreen other;
  // This first draw sets the last time to 2.2 s. Without it the next draw would snap to the target
  // and prove nothing about long gaps. Stepping through a billion seconds at 60 steps a second
  // would take 6e10 steps, so the work per frame has to be bounded.
  draw(other, downloading());
  draw(other, state);
  EXPECT_NEAR(other.shown(), 1.0f, 1e-4);
}

// A failure too long for its room: the headline keeps the lines that fit above the buttons,
// the last one ending with an ellipsis, and the rest of the frame is as with a short failure.
TEST_F(DrawScreen, ALongFailureIsCutShortOfTheButtons) {
  const Geometry g = window.geometry();
  // Keeps the vertices below the headline's room, where the buttons and the footer are, and those
  // out in the side margins.
  const auto outside_the_headline = [&](const std::vector<ImDrawVert>& vertices, float ppp) {
    // The headline's room, widened by its shadow and a pixel of glyph edge.
    const float slack = hm_ui::shadow_offset + 1.0f / ppp;
    std::vector<ImDrawVert> outside;
    for (const ImDrawVert& v : vertices) {
      if (v.pos.y > g.headline_bottom + slack || v.pos.x < g.margin - slack ||
          v.pos.x > window.rect.max_x - g.margin + slack) {
        outside.push_back(v);
      }
    }
    return outside;
  };
  // The size is compared first, so memcmp stays inside both buffers. A match means the same
  // positions, texture coordinates and colours in the same order.
  const auto same = [](const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(ImDrawVert)) == 0;
  };
  // The ellipsis glyphs a frame holds, by the top of each.
  const auto ellipses = [](const std::vector<ImDrawVert>& vertices,
                           const std::vector<ImDrawVert>& ellipsis) {
    std::vector<float> tops;
    // Steps one vertex at a time, because glyph quads need not start at a multiple of four in a
    // list that mixes them with other shapes. Only texture coordinates are compared, so a glyph
    // and its shadow both match.
    for (std::size_t i = 0; i + 4 <= vertices.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < 4 && match; ++k) {
        match =
            vertices[i + k].uv.x == ellipsis[k].uv.x && vertices[i + k].uv.y == ellipsis[k].uv.y;
      }
      if (match) tops.push_back(vertices[i].pos.y);
    }
    return tops;
  };

  // The ellipsis alone, in the glyphs the atlas holds now: baking moves them about.
  const auto ellipsis_glyph = [&](float ppp) {
    const ImDrawList& alone =
        canvas_->frame(window.rect, ppp, [&](const hm_ui::TextContext& ctx, ImDrawList& shapes) {
          hm_ui::text(ctx, {}, {"\u2026", g.headline_size, screen::mid, hm_ui::Face::Text}, shapes,
                      0, 0);
        });
    // The text call emits the shadow's quad before the glyph's, so the second half of the list is
    // the glyph itself: four vertices.
    return std::vector<ImDrawVert>(alone.VtxBuffer.begin() + alone.VtxBuffer.Size / 2,
                                   alone.VtxBuffer.end());
  };

  for (const float ppp : {1.0f, 2.0f}) {
    for (const auto& [what, text] : hm_testing::longest_failures()) {
      SCOPED_TRACE(testing::Message() << what << " at " << ppp << " pixels a point");
      LauncherState state = failed();
      state.failure = text;
      LauncherScreen screen;
      const auto frame = draw(screen, state, window, ppp);
      // The same screen draws again at the same elapsed time, so the spring stands still and the
      // two frames differ only through the failure text.
      const auto short_one = draw(screen, failed(), window, ppp);
      // Taken after both frames and at their pixel density, so that its texture coordinates are
      // those the frames used.
      const auto ellipsis = ellipsis_glyph(ppp);
      ASSERT_EQ(ellipsis.size(), 4u);
      EXPECT_TRUE(same(outside_the_headline(frame, ppp), outside_the_headline(short_one, ppp)));
      EXPECT_THAT(ellipses(short_one, ellipsis), IsEmpty());
      // Over its shadow, on the second line, the last that fits.
      const auto tops = ellipses(frame, ellipsis);
      // One hit for the shadow and one for the glyph. The shadow is drawn first and sits lower,
      // hence the larger top.
      ASSERT_EQ(tops.size(), 2u);
      EXPECT_GT(tops[0], tops[1]);
      // The room is 253.84 - 225.34 = 28.5 points, enough for two lines of 14.06. A quotient from
      // 1 up to 2 puts the ellipsis between 239.40 and 253.46, on the second line.
      EXPECT_EQ(std::floor((tops[1] - g.headline_top) / g.headline_size), 1.0f);
    }
  }
}

}  // namespace
}  // namespace hm_window
