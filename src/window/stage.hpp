// The stages the screen can show, and the snapshot one frame is drawn from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hm_window {

// In this order everywhere: in messages, in the usage text and in the stage table.
enum class Stage : std::uint8_t {
  Checking,
  Verifying,
  Downloading,
  Applying,
  UpdatingLauncher,
  Starting,
  Failed,
};

inline constexpr std::array<Stage, 7> all_stages{
    Stage::Checking,         Stage::Verifying, Stage::Downloading, Stage::Applying,
    Stage::UpdatingLauncher, Stage::Starting,  Stage::Failed,
};

// "checking", "verifying", ... "failed".
std::string_view key(Stage stage);
// The stage whose key is exactly `text`.
std::optional<Stage> stage_from_key(std::string_view text);

// The stage the screen shows for a phase byte of the shared progress record: a failure on
// screen always shows failed; a byte that names no phase shows checking.
Stage stage_shown(std::uint8_t phase, bool failed);

// The download rate the screen shows: an exponential average of the bytes per second seen
// between frames, with a time constant of 1.5 s. A counter that goes down (a new attempt or
// phase started over) drops the rate to 0 at once. One per screen, used on its thread only.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes this frame's time and bytes_done; returns the smoothed rate in bytes per second.
  double update(Clock::time_point now, std::uint64_t bytes_done);
  double rate() const { return rate_; }

 private:
  double rate_ = 0;
  bool seen_ = false;  // whether a previous frame exists
  Clock::time_point then_{};
  std::uint64_t bytes_then_ = 0;
};

// Everything one frame is drawn from.
struct LauncherState {
  std::optional<std::string> installed;
  std::optional<std::string> offered;
  std::optional<std::string> failure;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double rate = 0;    // bytes per second, smoothed
  float elapsed = 0;  // seconds since the screen was created
  bool playable = false;
  Stage stage = Stage::Checking;

  friend bool operator==(const LauncherState&, const LauncherState&) = default;
};

}  // namespace hm_window
