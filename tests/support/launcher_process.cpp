/*
 * Runs the launcher as a child process and follows it by polling: its log and output files are
 * read afresh at each look, and the X server is asked for its window. The constructor notes the
 * log's size before the child starts, so the waits see only what this run adds. The wait loops
 * also check that the child still runs, so an early end fails the test without using up the time
 * limit. Mouse and key calls go through window(), which finds the window once and keeps its id.
 */
#include "support/launcher_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace hm_testing {
namespace {

using Clock = std::chrono::steady_clock;

// The launcher's own output (anything it prints outside its log), beside the log.
std::filesystem::path output_beside(const std::filesystem::path& log) {
  // Adds to the whole name, so run.log gives run.log.output.
  return log.parent_path() / (log.filename().string() + ".output");
}

// The same, with its folder made, for the launcher to write to from its start.
std::filesystem::path prepared_output(const std::filesystem::path& log) {
  std::filesystem::create_directories(log.parent_path());
  return output_beside(log);
}

}  // namespace

// Members are initialised in the order they are declared, so offset_ is taken before child_ can
// write anything. The X server is held by reference and must outlive this object.
LauncherProcess::LauncherProcess(const XServer& x, const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment,
                                 std::filesystem::path log)
    : x_(x),
      log_(std::move(log)),
      offset_(read_file(log_).size()),
      child_(
          executable, arguments,
          [&] {
            auto all = environment;
            all.push_back("DISPLAY=" + x.display());
            return all;
          }(),
          prepared_output(log_)) {}

std::string LauncherProcess::log() const { return own_log() + read_file(output_beside(log_)); }

std::string LauncherProcess::own_log() const {
  const std::string text = read_file(log_);
  // With an offset of 500, a log of 620 bytes gives its last 120. A log no longer than the offset
  // gives nothing, which also keeps substr from throwing.
  return text.size() > offset_ ? text.substr(offset_) : std::string();
}

bool LauncherProcess::still_running(std::string_view waiting_for) {
  if (const auto status = child_.poll()) {
    ADD_FAILURE() << "the launcher ended with status " << *status << " while waiting for "
                  << waiting_for << "\n"
                  << log();
    return false;
  }
  return true;
}

bool LauncherProcess::wait_for_log(std::string_view text, int seconds, bool quiet) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (own_log().find(text) == std::string::npos) {
    // A launcher that has ended may still have written it last.
    if (child_.poll()) {
      if (own_log().find(text) != std::string::npos) return true;
      // Reports the early end as a failure even when quiet is set, which silences only the time
      // limit.
      return still_running(text);
    }
    if (Clock::now() > deadline) {
      if (quiet) return false;
      ADD_FAILURE() << "the log did not say \"" << text << "\" within " << seconds << " s\n"
                    << log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string LauncherProcess::window(int seconds) {
  // A window found before is returned without asking whether the launcher still runs.
  if (!window_.empty()) return window_;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (still_running("its window")) {
    if (auto found = x_.find_window("Hollowmere", 1)) return window_ = *found;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "no window appeared within " << seconds << " s\n" << log();
      return {};
    }
  }
  return {};
}

bool LauncherProcess::drawn(float x, float y, float w, float h) {
  return x_.drawn(window(), x, y, w, h);
}

bool LauncherProcess::wait_until_drawn(float x, float y, float w, float h, int seconds) {
  if (window().empty()) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (still_running("a drawn window")) {
    if (drawn(x, y, w, h)) return true;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "nothing was drawn at " << x << ", " << y << " within " << seconds << " s\n"
                    << log();
      return false;
    }
  }
  return false;
}

void LauncherProcess::click(float x, float y) {
  // Fractions are cut off, so 10.9 becomes 10. The timeout ends xdotool if --sync waits for a move
  // that never comes.
  x_.run("timeout 10 xdotool mousemove --sync --window " + window() + " " + std::to_string(int(x)) +
         " " + std::to_string(int(y)) + " click 1");
}

void LauncherProcess::escape() {
  // --sync waits until the window is active, so the key reaches it and not the window focused
  // before.
  x_.run("timeout 10 xdotool windowactivate --sync " + window() + " key --clearmodifiers Escape");
}

void LauncherProcess::close_from_window_manager() {
  x_.run("timeout 10 xdotool windowactivate --sync " + window() + " key --clearmodifiers alt+F4");
}

}  // namespace hm_testing
