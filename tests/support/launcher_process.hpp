// The launcher as a player runs it, in the background on an X server: its log and its window
// watched, its window clicked with xdotool. Every wait fails within seconds, with the launcher's
// log, when the launcher ends first or what is waited for does not come.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/x_server.hpp"

namespace hm_testing {

class LauncherProcess {
 public:
  // Starts `executable` with `arguments` on `x`, with `environment` added ("NAME=value"). `log`
  // is the launcher's log file, which the waits read; its own output goes beside it.
  LauncherProcess(const XServer& x, const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, std::filesystem::path log);

  // What this launcher wrote to its log (after what earlier runs left there), and its output.
  std::string log() const;

  // Waits until this launcher's part of the log holds `text`. False, with a failure that shows
  // the log, when the launcher ends first or `seconds` pass; kQuiet leaves the time running out
  // to the caller.
  static constexpr bool kQuiet = true;
  bool wait_for_log(std::string_view text, int seconds = 30, bool quiet = false);
  // The id of the launcher's window, once it is on screen; empty, with a failure, when the
  // launcher ends first or `seconds` pass.
  std::string window(int seconds = 15);
  // Waits until something brighter than the background is drawn in the box (points from the
  // window's corner), as a player would before clicking there. False, with a failure, when the
  // launcher ends first or `seconds` pass.
  bool wait_until_drawn(float x, float y, float w, float h, int seconds = 20);
  // Whether anything brighter than the background is drawn in the box now.
  bool drawn(float x, float y, float w, float h);

  // A left click at (x, y) in the window's points.
  void click(float x, float y);
  // Escape, with the window focused.
  void escape();
  // The window manager's close (Alt+F4 in openbox), which asks the window to close
  // (WM_DELETE_WINDOW).
  void close_from_window_manager();

  // The exit status; a failure, and -1, when it has not ended within `seconds`.
  int wait(int seconds = 60) { return child_.wait(seconds); }
  // Whether it is still running.
  bool running() { return !child_.poll().has_value(); }

 private:
  std::string own_log() const;
  // Fails the test, with the log, when the launcher has ended; whether it still runs.
  bool still_running(std::string_view waiting_for);

  const XServer& x_;
  std::filesystem::path log_;
  std::size_t offset_;  // the log's size before this launcher started
  Child child_;
  std::string window_;
};

}  // namespace hm_testing
