// The launcher's window as a player meets it: the whole program in --demo on a real X server
// (Xvfb) with a window manager (openbox), driven by xdotool and read back from the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "window/screen.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::Child;
using hm_testing::XServer;

// Where things sit on the 640 x 380 window, in points (one pixel a point under Xvfb).
const hm_window::Geometry geometry =
    hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();

class DemoWindow : public hm_testing::SharedXServerTest {
 protected:
  // A test that ended between an xdotool press and its release (killed, or failed part way)
  // leaves no key or button down for the next.
  void TearDown() override {
    if (x_->ready()) x_->release_input();
  }

  // Starts the launcher with `arguments` on the X server and waits for its window.
  std::string open(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), {"--log", log_.string()});
    launcher_.emplace(HM_LAUNCHER, arguments, std::vector<std::string>{"DISPLAY=" + x_->display()},
                      dir_ / "output");
    auto window = x_->find_window("Hollowmere");
    if (!window) ADD_FAILURE() << "no window appeared\n" << log();
    return window.value_or("");
  }

  // Clicks at (x, y) in the window's points.
  void click(const std::string& window, float x, float y) {
    x_->run("timeout 10 xdotool mousemove --sync --window " + window + " " +
            std::to_string(int(x)) + " " + std::to_string(int(y)) + " click 1");
  }
  // Waits until something brighter than the background is drawn in the box (points).
  void wait_until_drawn(const std::string& window, float x, float y, float w, float h) {
    for (int i = 0; i < 500; ++i) {
      if (x_->drawn(window, x, y, w, h)) return;
    }
    ADD_FAILURE() << "nothing was drawn at " << x << ", " << y;
  }
  void escape(const std::string& window) {
    x_->run("timeout 10 xdotool windowactivate --sync " + window + " key --clearmodifiers Escape");
  }

  std::string log() const { return hm_testing::read_file(log_); }

  // The window's picture once it holds still (the fade-in over): two shots alike in a row.
  std::vector<unsigned char> settled(const std::string& window) {
    std::vector<unsigned char> last = x_->capture(window);
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto now = x_->capture(window);
      if (!now.empty() && alike(now, last)) return now;
      last = std::move(now);
    }
    ADD_FAILURE() << "the window's picture never held still";
    return last;
  }
  // Waits until the window shows `picture` again; false when it has not within ten seconds.
  bool shows(const std::string& window, const std::vector<unsigned char>& picture) {
    for (int i = 0; i < 100; ++i) {
      if (alike(x_->capture(window), picture)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The same size, and no channel of any pixel more than a tenth of the range apart.
  static bool alike(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::abs(int(a[i]) - int(b[i])) > 25) return false;
    }
    return true;
  }

  // Waits until the pointer's cursor is `name`; the cursor it has then.
  std::string cursor_becomes(const std::string& name) {
    std::string seen;
    for (int i = 0; i < 100 && (seen = x_->cursor_name()) != name; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return seen;
  }

  hm_testing::TempDir dir_;
  fs::path log_ = dir_ / "launcher.log";
  std::optional<Child> launcher_;
};

TEST_F(DemoWindow, IsABorderlessPanelCentredOnTheDisplayThatEscapeEnds) {
  const std::string window = open({"--demo"});
  ASSERT_FALSE(window.empty());
  const XServer::Geometry g = x_->geometry(window);
  EXPECT_EQ(g.width, 640);
  EXPECT_EQ(g.height, 380);
  EXPECT_EQ(g.x, (1280 - 640) / 2);
  EXPECT_EQ(g.y, (800 - 380) / 2);
  // The window manager drew no frame around it.
  EXPECT_NE(x_->run("xprop -id " + window + " _NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"),
            std::string::npos);
  EXPECT_NE(x_->run("xprop -id " + window + " WM_NAME").find("\"Hollowmere\""), std::string::npos);

  escape(window);
  EXPECT_EQ(launcher_->wait(), 0) << log();
  EXPECT_NE(log().find("INFO  hollowmere_launcher::app] opening the launcher's window"),
            std::string::npos);
  // The window's GPU says what it runs on and what it draws into, and no more.
  std::vector<std::string> gpu_lines;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("hollowmere_launcher::gpu] "); at != std::string::npos) {
      gpu_lines.push_back(line.substr(at - 6));
    }
  }
  ASSERT_EQ(gpu_lines.size(), 2u) << log();
  // The name, the API with its version, and the device type.
  EXPECT_THAT(gpu_lines[0],
              testing::MatchesRegex("INFO  hollowmere_launcher::gpu\\] adapter: .+ \\(OpenGL "
                                    "[0-9][^,]*, (cpu|gpu)\\)"))
      << log();
  EXPECT_TRUE(gpu_lines[1].starts_with("INFO  hollowmere_launcher::gpu] surface: ")) << log();
  EXPECT_TRUE(gpu_lines[1].ends_with(" 640x380")) << log();
}

TEST_F(DemoWindow, ADragOnEmptySpaceMovesItAndTheCloseMarkEndsIt) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  // The window answers drags from its first frame on; a press before that is an ordinary click.
  const float r = geometry.close_radius;
  wait_until_drawn(window, geometry.close_x - r, geometry.close_y - r, 2 * r, 2 * r);
  const XServer::Geometry before = x_->geometry(window);
  // Right of the ring, level with it: nothing there but the background. The window manager
  // takes the drag once the launcher has passed it the press; until then the pointer is nudged
  // near its goal, and the window lands where the pointer ends, 100 left and 70 up.
  auto to = [&](int x, int y) {
    return "xdotool mousemove --sync " + std::to_string(before.x + x) + " " +
           std::to_string(before.y + y);
  };
  x_->run(to(560, 140) + " mousedown 1");
  for (int i = 0; i < 200 && x_->geometry(window).x == before.x; ++i) x_->run(to(460 + i % 2, 70));
  x_->run(to(460, 70) + " mouseup 1");
  const XServer::Geometry after = x_->geometry(window);
  EXPECT_EQ(after.x - before.x, -100);
  EXPECT_EQ(after.y - before.y, -70);
  EXPECT_EQ(after.width, 640);

  wait_until_drawn(window, geometry.close_x - r, geometry.close_y - r, 2 * r, 2 * r);
  click(window, geometry.close_x, geometry.close_y);
  EXPECT_EQ(launcher_->wait(), 0) << log();
  EXPECT_EQ(log().find("chose"), std::string::npos) << log();
}

TEST_F(DemoWindow, TheFailedStagesButtonsAreOnlyLoggedInTheDemo) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  // A player clicks what is drawn: until the first frame, the window is black and all of it
  // drags.
  wait_until_drawn(window, geometry.button_x, geometry.row_top[1], 3, geometry.button_height);
  const float x = geometry.button_x + geometry.button_width / 2;
  click(window, x, geometry.row_top[0] + geometry.button_height / 2);
  click(window, x, geometry.row_top[1] + geometry.button_height / 2);
  // Both choices are taken on the window's next wake-up; the window stays open meanwhile.
  for (int i = 0; i < 500 && log().find("chose Play anyway") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(x_->has_window("Hollowmere"));
  escape(window);
  EXPECT_EQ(launcher_->wait(), 0);
  const std::string text = log();
  const auto again = text.find("INFO  hollowmere_launcher::app] chose Try again");
  const auto anyway = text.find("INFO  hollowmere_launcher::app] chose Play anyway");
  EXPECT_NE(again, std::string::npos) << text;
  EXPECT_NE(anyway, std::string::npos) << text;
  EXPECT_LT(again, anyway);
}

TEST_F(DemoWindow, PointsWithAHandOverItsActionsAndAnArrowElsewhere) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  wait_until_drawn(window, geometry.button_x, geometry.row_top[1], 3, geometry.button_height);
  const float button_x = geometry.button_x + geometry.button_width / 2;
  struct Case {
    const char* where;
    float x, y;
    const char* cursor;
  };
  // X's names for the pointing hand and the arrow; the path goes on and off the actions.
  const Case path[] = {
      {"empty space", 560, 140, "left_ptr"},
      {"Try again", button_x, geometry.row_top[0] + geometry.button_height / 2, "hand2"},
      {"between the buttons", 560, geometry.row_top[1] - 2, "left_ptr"},
      {"Play anyway", button_x, geometry.row_top[1] + geometry.button_height / 2, "hand2"},
      {"the close mark", geometry.close_x, geometry.close_y, "hand2"},
      {"the ring", geometry.cx, geometry.cy, "left_ptr"},
  };
  for (const Case& c : path) {
    SCOPED_TRACE(c.where);
    x_->run("timeout 10 xdotool mousemove --sync --window " + window + " " +
            std::to_string(int(c.x)) + " " + std::to_string(int(c.y)));
    EXPECT_EQ(cursor_becomes(c.cursor), c.cursor);
  }
  escape(window);
  EXPECT_EQ(launcher_->wait(), 0) << log();
}

// The window manager's close (Alt+F4 in openbox, which asks the window with WM_DELETE_WINDOW)
// ends the demo as the close mark does.
TEST_F(DemoWindow, TheWindowManagersCloseEndsIt) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  wait_until_drawn(window, geometry.button_x, geometry.row_top[0], 3, geometry.button_height);
  x_->run("timeout 10 xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
  EXPECT_EQ(launcher_->wait(), 0) << log();
  EXPECT_EQ(log().find("chose"), std::string::npos) << log();
}

// Frames that repeat the last are not presented again, so a window whose picture the X server
// dropped (minimised, or covered: there is no compositor to keep it) must draw it anew.
TEST_F(DemoWindow, DrawsItsPictureAgainAfterBeingMinimisedOrCovered) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  wait_until_drawn(window, geometry.button_x, geometry.row_top[1], 3, geometry.button_height);
  const std::vector<unsigned char> picture = settled(window);
  ASSERT_FALSE(picture.empty());

  x_->run("timeout 10 xdotool windowminimize --sync " + window);
  EXPECT_FALSE(x_->viewable(window));
  x_->run("timeout 10 xdotool windowactivate --sync " + window);
  EXPECT_TRUE(shows(window, picture)) << "the restored window lost its picture";

  {
    const XServer::Cover cover(*x_, x_->geometry(window));
    // Covered, the window shows what covers it.
    EXPECT_FALSE(alike(x_->capture(window), picture));
  }
  EXPECT_TRUE(shows(window, picture)) << "the uncovered window lost its picture";

  escape(window);
  EXPECT_EQ(launcher_->wait(), 0) << log();
}

TEST_F(DemoWindow, KeepsItsSizeWhenAskedToResize) {
  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  wait_until_drawn(window, geometry.button_x, geometry.row_top[1], 3, geometry.button_height);
  const std::vector<unsigned char> picture = settled(window);
  const XServer::Geometry before = x_->geometry(window);
  x_->run("timeout 10 xdotool windowsize " + window + " 900 600");
  // A move waited for comes after the resize request in the window manager's queue.
  x_->run("timeout 10 xdotool windowmove --sync " + window + " " + std::to_string(before.x - 50) +
          " " + std::to_string(before.y - 50));
  const XServer::Geometry after = x_->geometry(window);
  EXPECT_EQ(after.x, before.x - 50);
  EXPECT_EQ(after.width, 640);
  EXPECT_EQ(after.height, 380);
  EXPECT_TRUE(shows(window, picture)) << "the picture changed";
  escape(window);
  EXPECT_EQ(launcher_->wait(), 0) << log();
}

// Keys and buttons held by an earlier test (an xdotool killed between press and release) are let
// go of before the next one.
TEST_F(DemoWindow, InputLeftHeldIsLetGoOf) {
  x_->run("timeout 10 xdotool keydown Alt_L keydown Escape mousedown 1");
  ASSERT_EQ(x_->held(), (std::vector<std::string>{"Escape", "Alt_L", "button 1"}));
  x_->release_input();
  EXPECT_EQ(x_->held(), std::vector<std::string>{});
}

// The window's picture of a held stage is the screenshot's picture of it at half the pixels,
// once the fade-in is over: the same overlay draws both. Text is rasterised at another scale,
// so glyphs may sit a pixel apart: pictures are compared in blocks of 4 x 4 points.
TEST_F(DemoWindow, ShowsWhatTheScreenshotShowsOfTheSameStage) {
  constexpr int w = 160, h = 95;
  const std::string blocks = "-filter box -resize 160x95!";
  auto shoot = [&](const std::string& stage) {
    const fs::path shot = dir_ / (stage + ".png");
    const auto made = hm_testing::run_program(
        HM_LAUNCHER, {"--screenshot", shot.string(), "--at", stage, "--log", log_.string()},
        {"DISPLAY="});
    EXPECT_EQ(made.status, 0) << log();
    const std::string rgb = x_->run("convert " + shot.string() + " " + blocks + " -depth 8 rgb:-");
    EXPECT_EQ(rgb.size(), std::size_t{w} * h * 3);
    return std::vector<unsigned char>(rgb.begin(), rgb.end());
  };
  // Blocks whose colour differs by more than a tenth of the range in some channel.
  auto differing = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < std::min(a.size(), b.size()); i += 3) {
      int worst = 0;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(int(a[i + c]) - int(b[i + c])));
      count += worst > 25;
    }
    return count;
  };
  const auto failed = shoot("failed");
  const auto downloading = shoot("downloading");
  constexpr std::size_t alike = 20;  // of 15,200 blocks
  // Another stage's picture is not alike, so the measure can tell.
  ASSERT_GT(differing(failed, downloading), 5 * alike);

  const std::string window = open({"--demo", "failed"});
  ASSERT_FALSE(window.empty());
  std::size_t off = w * h;
  for (int i = 0; i < 60 && off > alike; ++i) {
    const auto seen = x_->capture(window, blocks);
    ASSERT_EQ(seen.size(), failed.size());
    off = differing(seen, failed);
  }
  EXPECT_LE(off, alike) << "blocks unlike the screenshot's";
  escape(window);
  EXPECT_EQ(launcher_->wait(), 0);
}

// SDL would rather show the window on its offscreen driver, where nobody could see or close it.
// The reason names the display that was tried, and nothing is written on stderr.
TEST(WindowWithoutDisplay, IsAClearFailureShownInAMessageBox) {
  hm_testing::TempDir dir;
  struct Case {
    std::vector<std::string> environment;
    std::string reason;
  };
  const Case cases[] = {
      {{"DISPLAY", "WAYLAND_DISPLAY"},
       "no display could be opened: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {{"DISPLAY=:4091", "WAYLAND_DISPLAY"},
       "no display could be opened: tried the X display \":4091\""},
      {{"DISPLAY=:4091", "WAYLAND_DISPLAY=hollowmere-nowhere"},
       "no display could be opened: tried the X display \":4091\" and the Wayland display "
       "\"hollowmere-nowhere\""},
      {{"DISPLAY", "WAYLAND_DISPLAY=hollowmere-nowhere", "XDG_RUNTIME_DIR"},
       "no display could be opened: tried the Wayland display \"hollowmere-nowhere\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const fs::path log = dir / "launcher.log";
    fs::remove(log);
    std::vector<std::string> environment = {"SDL_VIDEODRIVER",
                                            "XDG_RUNTIME_DIR=" + dir.path().string()};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    const auto result =
        hm_testing::run_program(HM_LAUNCHER, {"--demo", "--log", log.string()}, environment);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    const std::string text = hm_testing::read_file(log);
    const std::string failure = "creating the launcher's window: " + c.reason;
    EXPECT_NE(text.find("ERROR hollowmere_launcher::app] " + failure + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR hollowmere_launcher] " + failure + "\n"), std::string::npos) << text;
    // The message box's text, in its quoted form in the log.
    std::string quoted;
    for (const char ch : failure + "\n\nThe log is at " + log.string()) {
      quoted += ch == '"' ? "\\\"" : ch == '\n' ? "\\n" : std::string(1, ch);
    }
    EXPECT_NE(text.find("INFO  hollowmere_launcher::alert] showing \"" + quoted +
                        "\" in a message box, there being no window to draw it in\n"),
              std::string::npos)
        << text;
  }
}

// A display that answers but cannot show GL: the failure says which step of the GPU set-up it
// met, and is shown in a message box (none can be shown here: the launcher finds no tool to show
// it with, and ends).
TEST(WindowWithoutGl, NamesTheGpuStepThatFailed) {
  struct Case {
    std::vector<std::string> options;
    std::string failure;
  };
  const Case cases[] = {
      {{"-extension", "GLX"},
       "no GPU adapter can present to the launcher's window: GLX is not supported"},
      // 16 bits a pixel and no ARGB visual: no GL framebuffer of 8 bits a channel fits.
      {{"-screen", "0", "1280x800x16", "-extension", "Composite"},
       "creating the launcher's window surface: Couldn't find matching GLX visual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const XServer x(false, c.options);
    ASSERT_TRUE(x.ready());
    hm_testing::TempDir dir;
    const fs::path log = dir / "launcher.log";
    Child launcher(HM_LAUNCHER, {"--demo", "--log", log.string()},
                   {"DISPLAY=" + x.display(), "PATH=" + dir.path().string()}, dir / "output");
    EXPECT_EQ(launcher.wait(), 1);
    const std::string text = hm_testing::read_file(log);
    EXPECT_NE(text.find("INFO  hollowmere_launcher::app] opening the launcher's window\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR hollowmere_launcher::app] " + c.failure + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("ERROR hollowmere_launcher] " + c.failure + "\n"), std::string::npos)
        << text;
    EXPECT_FALSE(x.has_window("Hollowmere"));
  }
}

}  // namespace
