/*
 * Translates between stages, their key texts and the phase byte of the progress record, and
 * smooths the download rate. The reverse lookup searches the forward one, so the texts are spelled
 * in one place. The meter carries the previous frame's time and byte count from call to call.
 */
#include "window/stage.hpp"

#include <cmath>

#include "update/progress.hpp"

namespace hm_window {

std::string_view key(Stage stage) {
  switch (stage) {
    case Stage::Checking:
      return "checking";
    case Stage::Verifying:
      return "verifying";
    case Stage::Downloading:
      return "downloading";
    case Stage::Applying:
      return "applying";
    case Stage::UpdatingLauncher:
      return "updating-launcher";
    case Stage::Starting:
      return "starting";
    case Stage::Failed:
      return "failed";
  }
  return "checking";
}

std::optional<Stage> stage_from_key(std::string_view text) {
  for (const Stage stage : all_stages) {
    if (key(stage) == text) return stage;
  }
  return std::nullopt;
}

Stage stage_shown(std::uint8_t phase, bool failed) {
  if (failed) return Stage::Failed;
  // Any byte can arrive here; one that matches no case leaves the switch and shows Checking.
  switch (static_cast<hm_update::Phase>(phase)) {
    case hm_update::Phase::Checking:
      return Stage::Checking;
    case hm_update::Phase::Downloading:
      return Stage::Downloading;
    case hm_update::Phase::Applying:
      return Stage::Applying;
    case hm_update::Phase::Verifying:
      return Stage::Verifying;
    case hm_update::Phase::ReplacingLauncher:
      return Stage::UpdatingLauncher;
    case hm_update::Phase::Starting:
    case hm_update::Phase::Started:
      return Stage::Starting;
  }
  return Stage::Checking;
}

double RateMeter::update(Clock::time_point now, std::uint64_t bytes_done) {
  if (seen_) {
    // Tested before the subtraction, which is unsigned and would wrap to a huge rate.
    if (bytes_done < bytes_then_) {
      rate_ = 0;
    } else {
      const double dt = std::chrono::duration<double>(now - then_).count();
      if (dt > 0) {
        const double instant = static_cast<double>(bytes_done - bytes_then_) / dt;
        // The weight depends on dt, so the smoothing does not depend on the frame rate: after 1 s
        // it is about 0.487.
        rate_ += (instant - rate_) * (1 - std::exp(-dt / 1.5));
      }
    }
  }
  seen_ = true;
  then_ = now;
  bytes_then_ = bytes_done;
  return rate_;
}

}  // namespace hm_window
