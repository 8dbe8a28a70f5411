// The failed stage's buttons ("Try again" on row 0, "Play anyway" on row 1) in the launcher's
// 640 x 380 window under Xvfb (one pixel a point), looked at and clicked as a player would.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/launcher_process.hpp"
#include "support/x_server.hpp"
#include "window/screen.hpp"

namespace hm_testing {

class FailureButtons {
 public:
  FailureButtons(const XServer& x, LauncherProcess& launcher) : x_(x), launcher_(launcher) {}

  // Where things sit on the window, in points.
  static const hm_window::Geometry& geometry() {
    static const auto geometry = hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();
    return geometry;
  }
  static float middle_x() { return geometry().button_x + geometry().button_width / 2; }
  static float middle_y(int row) { return geometry().row_top[row] + geometry().button_height / 2; }

  // Whether the button bar of `row` is drawn.
  bool drawn(int row) {
    return launcher_.drawn(geometry().button_x, geometry().row_top[row], 3,
                           geometry().button_height);
  }
  // Waits until it is; false, with a failure, when it is not within seconds.
  bool wait_for(int row) {
    return launcher_.wait_until_drawn(geometry().button_x, geometry().row_top[row], 3,
                                      geometry().button_height);
  }

  // Clicks `row`'s button until the window says it chose it: the window manager may keep a
  // click for itself (to focus the window, or after a drag it started).
  bool choose(int row, std::string_view name) {
    if (!wait_for(row)) return false;
    // xdotool's synchronous move waits for the pointer to move, which it never does when an
    // earlier click left it on the same spot of a window in the same place. A step of one pixel
    // (never a jump across the screen, which would carry along a window the window manager is
    // still moving after a click off the buttons).
    x_.run("xdotool mousemove_relative -- 1 1");
    const std::string chose = fmt::format("INFO  hollowmere_launcher::app] chose {}\n", name);
    for (int i = 0; i < 5; ++i) {
      launcher_.click(middle_x(), middle_y(row));
      if (launcher_.wait_for_log(chose, 2, LauncherProcess::kQuiet)) return true;
    }
    ADD_FAILURE() << "the window did not take a click on " << name << "\n" << launcher_.log();
    return false;
  }

 private:
  const XServer& x_;
  LauncherProcess& launcher_;
};

}  // namespace hm_testing
