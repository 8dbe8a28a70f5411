/*
 * Computes launcher states from constants and the time passed in, touching nothing else. A still
 * state begins as a default LauncherState and the stage overwrites the fields it needs; the timed
 * script starts from such a still state, then replaces the figures that move, and writes the time
 * last.
 */
#include "window/demo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace hm_window {

namespace demo {

LauncherState sample(Stage stage) {
  LauncherState s;
  s.installed = "2026.09.17.3";
  s.offered = "2026.09.18.1";
  s.elapsed = 2.2f;
  s.stage = stage;
  switch (stage) {
    case Stage::Checking:
      s.offered.reset();
      break;
    case Stage::Verifying:
      s.files_done = 812;
      s.files_total = 2140;
      break;
    case Stage::Downloading:
      s.files_done = 1204;
      s.files_total = 6455;
      s.bytes_done = 1'800'000'000;
      s.bytes_total = 4'400'000'000;
      s.rate = 22'000'000.0;
      break;
    case Stage::Applying:
      s.files_done = 4103;
      s.files_total = 6455;
      s.bytes_done = 4'400'000'000;
      s.bytes_total = 4'400'000'000;
      break;
    case Stage::UpdatingLauncher:
    case Stage::Starting:
      s.files_done = 6455;
      s.files_total = 6455;
      s.bytes_done = 4'400'000'000;
      s.bytes_total = 4'400'000'000;
      break;
    case Stage::Failed:
      s.files_done = 1204;
      s.files_total = 6455;
      s.bytes_done = 1'800'000'000;
      s.bytes_total = 4'400'000'000;
      s.failure = "the connection was reset while reading the release archive";
      s.playable = true;
      break;
  }
  return s;
}

}  // namespace demo

namespace {

// Truncates a non-negative single-precision count.
std::uint64_t whole(float x) { return x > 0.0f ? static_cast<std::uint64_t>(x) : 0; }

}  // namespace

LauncherState Demo::state_at(float t) const {
  LauncherState s;
  if (held) {
    s = demo::sample(*held);
  } else if (t < 2.2f) {
    s = demo::sample(Stage::Checking);
  } else if (t < 16.2f) {
    s = demo::sample(Stage::Downloading);
    // The share of the 14 s download that has passed: at t = 9.2 it is 0.5, so 3227.5 files
    // truncate to 3227. The clamp keeps rounding from pushing the counts past their totals.
    const float p = std::clamp((t - 2.2f) / 14.0f, 0.0f, 1.0f);
    s.files_done = whole(p * 6455.0f);
    // 4.4 billion is above 2^32, where floats lie 512 apart, so the byte count moves in coarse
    // steps near the end.
    s.bytes_done = whole(p * 4'400'000'000.0f);
    // A wobble of 18 % either way with a 3.7 s period, so the rate and the time left move.
    const double phase = std::fmod(static_cast<double>(t) / 3.7, 1.0);
    s.rate = (1.0 + 0.18 * std::sin(2.0 * std::numbers::pi * phase)) * 22'000'000.0;
  } else if (t < 19.2f) {
    s = demo::sample(Stage::Applying);
    // Only the files move here; the bytes stay at the sample's full count.
    s.files_done = whole(std::clamp((t - 16.2f) / 3.0f, 0.0f, 1.0f) * 6455.0f);
  } else {
    s = demo::sample(Stage::Starting);
  }
  // Must follow the branches, since each sample brings its own 2.2 s.
  s.elapsed = t;
  return s;
}

}  // namespace hm_window
