// The launcher's --screenshot, run as a program with no display, and its pictures read back:
// pixels are checked where the screen's geometry puts the background, the ring, the arcs, the
// text and the buttons (640 x 380 points at two pixels a point).
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::run_program;

constexpr double pi = std::numbers::pi;
// The ring of the 640 x 380 window, in points.
constexpr double cx = 320, cy = 146.3, ring_radius = 53.2;

struct Pixel {
  int r, g, b, a;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;

  Pixel at(double x_points, double y_points) const {
    const int x = static_cast<int>(std::floor(x_points * 2));
    const int y = static_cast<int>(std::floor(y_points * 2));
    const unsigned char* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // On the ring's centre line at `degrees` clockwise from the top.
  Pixel on_ring(double degrees) const {
    const double a = (degrees - 90) * pi / 180;
    return at(cx + ring_radius * std::cos(a), cy + ring_radius * std::sin(a));
  }
  // Pixels in a box of points whose red channel is above `red`.
  int brighter_than(int red, double x0, double y0, double x1, double y1) const {
    int count = 0;
    for (double y = y0; y < y1; y += 0.5) {
      for (double x = x0; x < x1; x += 0.5) count += at(x, y).r > red;
    }
    return count;
  }
};

// Reads an 8-bit RGBA PNG, failing the test for anything else.
Picture read_png(const fs::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Picture picture;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << "reading " << path << ": " << image.message;
    return picture;
  }
  EXPECT_EQ(image.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA)) << "8-bit RGBA";
  image.format = PNG_FORMAT_RGBA;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
    ADD_FAILURE() << "decoding " << path << ": " << image.message;
  }
  return picture;
}

class Screenshot : public ::testing::Test {
 protected:
  // Renders `stage` with no display to speak of and reads the picture back.
  Picture shoot(const std::string& stage) {
    const fs::path path = dir_ / (stage + ".png");
    const auto result = run_program(
        HM_LAUNCHER, {"--screenshot", path.string(), "--at", stage, "--log", log_.string()},
        {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.status, 0) << result.err << hm_testing::read_file(log_);
    return read_png(path);
  }

  static bool grey(Pixel p) {
    return std::abs(p.r - p.g) <= 8 && std::abs(p.g - p.b) <= 10 && p.r > 40 && p.r < 110;
  }
  static bool amber(Pixel p) { return p.r >= 130 && p.r - p.b >= 60 && p.g > p.b; }
  static bool red(Pixel p) { return p.r >= 170 && p.g < 110 && p.b < 90; }

  hm_testing::TempDir dir_;
  fs::path log_ = dir_ / "launcher.log";
};

TEST_F(Screenshot, DownloadingShowsTheArcToFortyPercentAndTheFigures) {
  const Picture shot = shoot("downloading");
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 760);
  for (std::size_t i = 3; i < shot.rgba.size(); i += 4) ASSERT_EQ(shot.rgba[i], 255) << i / 4;

  // The background beyond the glow is drawn at full strength, the glow lighter at the centre.
  const Pixel corner = shot.at(1, 1);
  EXPECT_EQ(corner.r, 5);
  EXPECT_EQ(corner.g, 7);
  EXPECT_EQ(corner.b, 11);
  const Pixel centre = shot.at(320, 185);
  EXPECT_GE(centre.r, 10);
  EXPECT_LE(centre.r, 12);

  // The ring track: dim (74, 72, 69, 77) blended premultiplied over what lies beneath.
  const Pixel inside = shot.at(cx - ring_radius + 8, cy);
  const Pixel track = shot.on_ring(270);
  const double keep = 1 - 77 / 255.0;
  EXPECT_NEAR(track.r, 74 + inside.r * keep, 3);
  EXPECT_NEAR(track.g, 72 + inside.g * keep, 3);
  EXPECT_NEAR(track.b, 69 + inside.b * keep, 3);

  // The arc covers 40 % of the ring clockwise from the top, and nothing beyond.
  for (double degrees = 6; degrees <= 138; degrees += 6) {
    const Pixel p = shot.on_ring(degrees);
    EXPECT_TRUE(amber(p)) << degrees << ": " << p.r << "," << p.g << "," << p.b;
  }
  for (double degrees = 152; degrees <= 352; degrees += 8) {
    const Pixel p = shot.on_ring(degrees);
    EXPECT_TRUE(grey(p)) << degrees << ": " << p.r << "," << p.g << "," << p.b;
  }
  const Pixel head = shot.on_ring(140);
  EXPECT_GE(head.r, 230);  // the head runs up to the full accent

  // "40%" in bright inside the ring, the figures line and the versions in dim text below.
  EXPECT_GT(shot.brighter_than(200, cx - 30, cy - 15, cx + 30, cy + 15), 100);
  EXPECT_GT(shot.brighter_than(40, 200, 254, 440, 266), 100);
  EXPECT_GT(shot.brighter_than(40, 260, 348, 380, 359), 50);
  EXPECT_EQ(shot.brighter_than(40, 200, 274, 440, 330), 0);  // no buttons
}

TEST_F(Screenshot, FailedShowsTheAlarmArcAndBothButtons) {
  const Picture shot = shoot("failed");
  for (double degrees = 6; degrees <= 138; degrees += 6) {
    const Pixel p = shot.on_ring(degrees);
    EXPECT_TRUE(red(p)) << degrees << ": " << p.r << "," << p.g << "," << p.b;
  }
  for (double degrees = 152; degrees <= 352; degrees += 8) {
    const Pixel p = shot.on_ring(degrees);
    EXPECT_TRUE(grey(p)) << degrees << ": " << p.r << "," << p.g << "," << p.b;
  }
  EXPECT_GT(shot.brighter_than(200, cx - 30, cy - 15, cx + 30, cy + 15), 100);  // 40%
  // The headline (the failure) spans most of the width; then the two button bars and labels.
  EXPECT_GT(shot.brighter_than(100, 170, 226, 470, 240), 300);
  for (const double row_top : {274.74, 302.86}) {
    EXPECT_TRUE(grey(shot.at(268.7, row_top + 11.78))) << row_top;
    EXPECT_GT(shot.brighter_than(80, 276, row_top, 340, row_top + 23.56), 100) << row_top;
  }
}

TEST_F(Screenshot, CheckingSpinsAQuarterOfTheRingWithNoPercentage) {
  const Picture shot = shoot("checking");
  // At 2.2 s the spinner starts at 0.5714 of a turn from the top and sweeps a quarter turn,
  // fading in from nothing to the accent at its head.
  const double start = 2.2 / 1.4 * 360 - 360;
  EXPECT_TRUE(amber(shot.on_ring(start + 85)));
  EXPECT_TRUE(grey(shot.on_ring(start + 8)));  // the transparent tail end
  for (const double degrees : {0.0, 60.0, 90.0, start + 130, start + 250}) {
    const Pixel p = shot.on_ring(degrees);
    EXPECT_TRUE(grey(p)) << degrees << ": " << p.r << "," << p.g << "," << p.b;
  }
  EXPECT_EQ(shot.brighter_than(150, cx - 40, cy - 20, cx + 40, cy + 20), 0);
}

TEST_F(Screenshot, IsTheSamePictureEveryTime) {
  const Picture first = shoot("applying");
  const Picture second = shoot("applying");
  EXPECT_EQ(first.rgba, second.rgba);
}

TEST_F(Screenshot, RefusesAPathThatNamesNoPng) {
  const fs::path path = dir_ / "shot.png.txt";
  const auto result =
      run_program(HM_LAUNCHER, {"--screenshot", path.string(), "--log", log_.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(hm_testing::read_file(log_).find(
                "ERROR hollowmere_launcher] " + path.string() +
                " does not name a PNG, which is what a shot is written as\n"),
            std::string::npos)
      << hm_testing::read_file(log_);
}

}  // namespace
