/*
 * Turns what the update run reports into the state each frame draws, and carries the player's
 * choices back. The run's side sends and merely logs a failed send, so it carries on without a
 * window. The screen's side drains its queue in wake, keeping the newest report and two end flags,
 * from which frames and the exit status are built.
 */
#include "window/link.hpp"

#include "core/log.hpp"

namespace hm_window {

void RunLink::show(const Report& report) {
  if (!messages_.send(report)) {
    hm_core::log::info("hollowmere_launcher::flow",
                       "there is no window to report to; the run is being followed in this log");
  }
}

void RunLink::finished() {
  if (!messages_.send(Finished{})) {
    hm_core::log::info("hollowmere_launcher::flow", "the run finished after the window had gone");
  }
}

LauncherState frame_state(const Report& report, const hm_update::ProgressSnapshot& progress,
                          double rate, float elapsed) {
  return {
      .installed = report.installed,
      .offered = report.offered,
      .failure = report.failure,
      .files_done = progress.files_done,
      .files_total = progress.files_total,
      .bytes_done = progress.bytes_done,
      .bytes_total = progress.bytes_total,
      .rate = rate,
      .elapsed = elapsed,
      .playable = report.playable,
      .stage = stage_shown(progress.phase, report.failure.has_value()),
  };
}

ScreenLink::ScreenLink(Receiver<Message> messages, Sender<Action> actions,
                       std::optional<Report> first)
    : messages_(std::move(messages)), actions_(std::move(actions)) {
  if (first) report_ = std::move(*first);
}

bool ScreenLink::wake(std::optional<Action> chosen) {
  // Sent before the messages are read, so a choice still goes out on the wake-up that ends the
  // loop.
  if (chosen && !actions_.send(*chosen)) {
    hm_core::log::info("hollowmere_launcher::link", "{} was chosen after the run had ended",
                       text(*chosen));
  }
  // Stops at Finished and leaves later messages unread; once ended, further wake-ups read nothing.
  while (!ended()) {
    auto message = messages_.try_receive();
    if (!message) {
      // A closed queue first hands over what it still holds, so a final report is not lost.
      if (message.error() == Missing::Closed) gone_ = true;
      break;
    }
    if (auto* report = std::get_if<Report>(&*message)) {
      report_ = std::move(*report);
    } else {
      finished_ = true;
    }
  }
  return ended();
}

LauncherState ScreenLink::frame(const hm_update::Progress& progress,
                                RateMeter::Clock::time_point now, float elapsed) {
  const auto snapshot = progress.snapshot();
  // Advances the meter, which is why frame is not const while preview passes a rate of 0.
  const double rate = rate_.update(now, snapshot.bytes_done);
  return frame_state(report_, snapshot, rate, elapsed);
}

LauncherState ScreenLink::preview(const hm_update::Progress& progress) const {
  return frame_state(report_, progress.snapshot(), 0.0, 0.0f);
}

ExitStatus ScreenLink::exit_status() const {
  // The order decides: Finished outweighs an earlier failure, and a reported failure outweighs the
  // generic message for a vanished run. With none of these, the screen ended first, which counts
  // as success.
  if (finished_) return ExitStatus::success();
  if (report_.failure) return ExitStatus::failure(hm_core::Error(*report_.failure));
  if (gone_) {
    return ExitStatus::failure(
        hm_core::Error("the update stopped without saying what it had observed"));
  }
  return ExitStatus::success();
}

}  // namespace hm_window
