// The launcher's window as a player meets it: the whole program in --demo on a real X server
// (Xvfb) with a window manager (openbox), driven by xdotool and read back from the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/screen.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::Child;
using hm_testing::XServer;

// Where things sit on the 640 x 380 window, in points (one pixel a point under Xvfb).
const hollowmere_launcher::Geometry geometry =
    hollowmere_launcher::LauncherLayout::for_surface(640, 380, 1.0f).geometry();

class DemoWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new XServer(true); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(x_->ready()); }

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

  static XServer* x_;
  hm_testing::TempDir dir_;
  fs::path log_ = dir_ / "launcher.log";
  std::optional<Child> launcher_;
};

XServer* DemoWindow::x_ = nullptr;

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
  EXPECT_NE(log().find("INFO  hollowmere_launcher::gpu] adapter: "), std::string::npos);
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
  const XServer::Geometry g = x_->geometry(window);
  std::size_t off = w * h;
  for (int i = 0; i < 60 && off > alike; ++i) {
    const auto seen = x_->capture(g, blocks);
    ASSERT_EQ(seen.size(), failed.size());
    off = differing(seen, failed);
  }
  EXPECT_LE(off, alike) << "blocks unlike the screenshot's";
  escape(window);
  EXPECT_EQ(launcher_->wait(), 0);
}

// SDL would rather show the window on its offscreen driver, where nobody could see or close it.
TEST(WindowWithoutDisplay, IsAClearFailureShownInAMessageBox) {
  hm_testing::TempDir dir;
  const fs::path log = dir / "launcher.log";
  const auto result = hm_testing::run_program(HM_LAUNCHER, {"--demo", "--log", log.string()},
                                              {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=",
                                               "XDG_RUNTIME_DIR=" + dir.path().string()});
  EXPECT_EQ(result.status, 1);
  const std::string text = hm_testing::read_file(log);
  EXPECT_NE(text.find("ERROR hollowmere_launcher::app] creating the launcher's window: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("ERROR hollowmere_launcher] creating the launcher's window: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  hollowmere_launcher::alert] showing "), std::string::npos) << text;
  EXPECT_NE(text.find("in a message box, there being no window to draw it in"), std::string::npos)
      << text;
}

}  // namespace
