#include "launcher/startup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/build_settings.hpp"
#include "core/log.hpp"
#include "launcher/alert.hpp"
#include "launcher/flow.hpp"
#include "launcher/logging.hpp"
#include "launcher/place_launcher.hpp"
#include "platform/files.hpp"
#include "platform/held_lock.hpp"
#include "platform/this_process.hpp"
#include "platform/thread.hpp"
#include "update/client.hpp"
#include "update/layout.hpp"
#include "update/self_update.hpp"
#include "update/state.hpp"
#include "window/app.hpp"
#include "window/link.hpp"
#include "window/shot.hpp"

namespace hollowmere_launcher {
namespace {

namespace app = hm_window::app;
namespace shot = hm_window::shot;
using hm_window::Action;
using hm_window::Demo;
using hm_window::ExitStatus;
using hm_window::Finished;
using hm_window::make_queue;
using hm_window::Message;
using hm_window::Missing;
using hm_window::Report;
using hm_window::RunLink;
using hm_window::ScreenLink;

constexpr std::string_view kTarget = "hollowmere_launcher";

void write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::filesystem::path log_path_or_default(const CommandLine& command_line) {
  return command_line.log ? *command_line.log : logging::default_path();
}

// Renders the `at` stage into the PNG at `screenshot`, with no window, no install and no
// network.
int screenshot_mode(const CommandLine& command_line) {
  return run_logged(log_path_or_default(command_line), [&] {
    if (!command_line.screenshot) return ExitStatus::success();
    auto rendered = shot::render(*command_line.screenshot, command_line.at);
    if (!rendered) return ExitStatus::failure(std::move(rendered.error()));
    return ExitStatus::success();
  });
}

// The window's outcome as finish takes it: a window that could not be shown goes to a message
// box, since nothing else would tell the player.
ExitStatus window_outcome(hm_core::Result<ExitStatus> shown) {
  if (!shown) return ExitStatus::alert(std::move(shown.error()));
  return std::move(*shown);
}

// Drives the window from the demo script, or holds one stage still.
int demo_mode(const CommandLine& command_line) {
  return run_logged(log_path_or_default(command_line),
                    [&] { return window_outcome(app::run(Demo{command_line.demo->held})); });
}

// The screen's part of a normal run, on the main thread, once the run has had its first 750 ms.
ExitStatus show_screen(ScreenLink link, const std::shared_ptr<hm_update::Progress>& progress) {
  return window_outcome(app::run(app::Live{std::move(link), progress}));
}

// The update run's thread, owned by the normal run so that the process never ends under it
// while exit tears the libraries and the heap down. The run cannot be stopped part way, so the
// thread is waited for only once the run is over (it has started the game, or has ended); a
// run the player left working ends with the process, as before.
//
// Once the run has started the game, the screen has `kScreenGrace` to close its window. A window
// still being opened then, on an X server that never answers (seen with a display that had
// stopped serving new clients), would otherwise keep this process, and the install's lock with
// it, for good: every later start would stand aside. After the grace the process ends with
// success, the game being started. The grace is well inside the ten seconds a newer launcher
// this run relaunched waits for the install's lock.
class RunThread {
 public:
  static constexpr auto kScreenGrace = std::chrono::seconds(5);

  RunThread() = default;
  RunThread(const RunThread&) = delete;
  RunThread& operator=(const RunThread&) = delete;
  ~RunThread() { end(0); }

  // Starts `flow`'s run on the thread "hm-update-flow". Fails with the system's reason when no
  // thread can be made.
  hm_core::Result<void> start(std::unique_ptr<Flow> flow) {
    flow->over = [this] { over_.store(true, std::memory_order_release); };
    try {
      thread_ = std::thread([this, flow = std::move(flow)]() mutable {
        hm_platform::name_this_thread("hm-update-flow");
        const bool started = hollowmere_launcher::run_attempts(*flow);
        flow.reset();  // closes both queues: the screen learns the run is over
        if (started) end_unless_let_go();
      });
    } catch (const std::system_error& error) {
      return hm_core::fail(
          hm_core::system_error("starting the thread the update runs on", error.code()));
    }
    return {};
  }

  // Before the process exits with `code`: joins a run that is over (what is left is freeing the
  // last look, after the game has started), or ends the process at once, without tearing down,
  // while a run the player left is still at work. Returns only when no run thread is left.
  void end(int code) {
    screen_closed();
    if (!thread_.joinable()) return;
    if (over_.load(std::memory_order_acquire)) {
      thread_.join();
      return;
    }
    // Every log line is flushed as it is made; standard streams are flushed here.
    std::fflush(nullptr);
    std::_Exit(code);
  }

  // The screen has closed its window (or never opened one): the process ends in its own time.
  void screen_closed() {
    {
      std::lock_guard guard(let_go_lock_);
      let_go_ = true;
    }
    let_go_changed_.notify_all();
  }

 private:
  // On the run's thread, after it started the game: waits for the screen to close, and ends the
  // process when it has not within the grace.
  void end_unless_let_go() {
    std::unique_lock guard(let_go_lock_);
    if (let_go_changed_.wait_for(guard, kScreenGrace, [&] { return let_go_; })) return;
    hm_core::log::warn(kTarget,
                       "the launcher's window was still not closed {} s after the game had "
                       "started; the launcher ends without it",
                       kScreenGrace.count());
    std::fflush(nullptr);
    std::_Exit(0);
  }

  std::thread thread_;
  std::atomic<bool> over_{false};
  std::mutex let_go_lock_;
  std::condition_variable let_go_changed_;
  bool let_go_ = false;
};

// Steps 3 on of the normal run, inside the log: one launcher at a time, place, start the run,
// wait for its first word, then the screen.
ExitStatus update_and_play(const CommandLine& command_line, std::span<const std::string> handover,
                           std::span<const std::string_view> trusted_keys,
                           const hm_update::InstallLayout& layout, RunThread& run) {
  // Before anything of the install is read: a second launcher would remove the first one's
  // downloads and records from under it.
  if (!hold_the_install(layout)) return ExitStatus::stood_aside();
  hm_update::self_update::sweep_old_launcher(layout);
  // By process, not by the lock: the lock keeps one launcher on this data root, while the
  // bundle's folder ("/Applications") may be shared by other users' installs and their updates.
  hm_update::self_update::sweep_scratch_folders(
      layout, hm_update::self_update::ScratchFolders::of_ended_processes);
  hm_update::sweep_abandoned_record_writes(layout);
  auto running = hm_platform::current_exe();
  if (!running) return ExitStatus::alert(std::move(running.error()));
  auto placed =
      place_launcher(layout, *running, command_line.relaunched || command_line.placed, handover);
  if (!placed) return ExitStatus::alert(std::move(placed.error()));
  if (*placed == Placed::handed_over) return ExitStatus::success();

  auto [messages, screen_messages] = make_queue<Message>();
  auto [screen_actions, actions] = make_queue<Action>();
  auto progress = std::make_shared<hm_update::Progress>();
  // A key this build was given that cannot be read stops the run: going on would take
  // documents unchecked that the maker meant to be checked.
  auto trust = hm_wire::Trust::parse(trusted_keys);
  if (!trust) {
    return ExitStatus::alert(
        std::move(trust.error()).context("reading the keys this launcher trusts"));
  }
  if (!trust->empty()) {
    hm_core::log::info(kTarget, "releases must be signed by one of the keys {}", trust->ids());
  }
  // The launcher it replaces itself with must trust one of these keys too.
  hm_wire::Trust trusted = *trust;
  auto reader = std::make_shared<const hm_update::Reader>(
      command_line.origin ? std::string_view(*command_line.origin) : HM_RELEASE_ORIGIN,
      hm_update::Reader::Sleep{}, hm_update::Reader::kStallWindow, std::move(*trust));

  auto flow = std::make_unique<Flow>(Flow{
      .link = RunLink(std::move(messages), std::move(actions)),
      .layout = layout,
      .reader = std::move(reader),
      .game_arguments = command_line.game_arguments,
      .handover = {handover.begin(), handover.end()},
      .progress = progress,
      .channel = command_line.channel,
      .verify = command_line.verify,
      .relaunched = command_line.relaunched,
      .swap = {.install =
                   [trusted = std::move(trusted)](const hm_update::InstallLayout& at,
                                                  const hm_wire::Release& release,
                                                  const std::filesystem::path& staged) {
                     return hm_update::self_update::install_launcher(at, release, staged, trusted);
                   },
               .relaunch = hm_update::self_update::relaunch},
      .launcher = std::nullopt,
      .over = nullptr,
  });
  if (auto started = run.start(std::move(flow)); !started) {
    return ExitStatus::alert(std::move(started.error()));
  }

  // A quick start hands the game over within this wait and never shows a window.
  std::optional<Report> first;
  auto said = screen_messages.receive_for(std::chrono::milliseconds(750));
  if (said) {
    if (std::holds_alternative<Finished>(*said)) return ExitStatus::success();
    first = std::get<Report>(std::move(*said));
  } else if (said.error() == Missing::Closed) {
    return ExitStatus::alert(
        hm_core::Error("the update stopped before it had said anything about what it found"));
  }
  ExitStatus shown = show_screen(
      ScreenLink(std::move(screen_messages), std::move(screen_actions), first), progress);
  run.screen_closed();
  return shown;
}

// The layout inside `--install-root`, made absolute once: the game starts in the data root, and
// a path relative to the launcher's own working folder would mean nothing there.
hm_core::Result<hm_update::InstallLayout> install_root_layout(const std::filesystem::path& given) {
  auto root = hm_platform::absolute_path(given);
  if (!root) {
    return hm_core::fail(std::move(root.error())
                             .context(fmt::format("finding the install root {}", given.string())));
  }
  return hm_update::InstallLayout::bundled(*root, *root);
}

// The update run behind the window. `handover` is every argument after the program name, for a
// relaunch or a hand-over to the installed copy.
int normal_run(const CommandLine& command_line, std::span<const std::string> handover,
               std::span<const std::string_view> trusted_keys) {
  auto layout = command_line.install_root ? install_root_layout(*command_line.install_root)
                                          : hm_update::InstallLayout::standard();
  if (!layout) {
    return run_logged(log_path_or_default(command_line),
                      [&] { return ExitStatus::alert(std::move(layout.error())); });
  }
  const std::filesystem::path log_path =
      command_line.log ? *command_line.log : layout->root / "logs" / "hollowmere-launcher.log";
  RunThread run;
  const int code = run_logged(log_path, [&] {
    return update_and_play(command_line, handover, trusted_keys, *layout, run);
  });
  run.end(code);
  return code;
}

}  // namespace

bool hold_the_install(const hm_update::InstallLayout& layout) {
  constexpr auto kPatience = std::chrono::seconds(10);
  constexpr auto kRetry = std::chrono::milliseconds(100);
  const auto unguarded = [&](const hm_core::Error& error) {
    hm_core::log::warn(kTarget, "this launcher goes on without keeping others away from {}: {}",
                       layout.root.string(), error.to_string());
    return true;
  };
  if (auto made = hm_platform::files().make_folders(layout.logs()); !made) {
    return unguarded(
        std::move(made.error()).context(fmt::format("creating {}", layout.logs().string())));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (bool waited = false;; waited = true) {
    auto taken = hm_platform::HeldLock::take(layout.launcher_lock());
    if (!taken) return unguarded(taken.error());
    if (*taken) {
      if (waited) {
        hm_core::log::info(kTarget,
                           "another launcher was at work on {}, and this one waited for "
                           "it to finish",
                           layout.root.string());
      }
      // Held until the process ends, whichever thread is still working then: an update the
      // player left ends with the process, so nothing may release it on the way out.
      static auto& held = *new std::vector<hm_platform::HeldLock>();
      held.push_back(std::move(**taken));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      hm_core::log::warn(kTarget,
                         "another launcher is at work on {}, so this one has left it alone",
                         layout.root.string());
      return false;
    }
    std::this_thread::sleep_for(kRetry);
  }
}

Mode choose_mode(const CommandLine& command_line) {
  if (command_line.screenshot) return Mode::Screenshot;
  if (command_line.demo) return Mode::Demo;
  return Mode::NormalRun;
}

int run_program(std::span<const std::string> arguments,
                std::span<const std::string_view> trusted_keys) {
  auto parsed = parse_command_line(arguments);
  if (!parsed) {
    // The log is not started yet: a bad command line goes to standard error alone.
    write(stderr, fmt::format("{}\n\n{}\n", parsed.error().to_string(), usage()));
    return 1;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    write(stdout, fmt::format("{}\n", usage()));
    return 0;
  }
  const CommandLine& command_line = std::get<CommandLine>(*parsed);
  switch (choose_mode(command_line)) {
    case Mode::Screenshot:
      return screenshot_mode(command_line);
    case Mode::Demo:
      return demo_mode(command_line);
    case Mode::NormalRun:
      return normal_run(command_line, arguments, trusted_keys);
  }
  return 1;
}

int run_logged(const std::filesystem::path& log_path, const std::function<ExitStatus()>& mode) {
  logging::start_logging(log_path);
  return finish(mode(), log_path);
}

int finish(const ExitStatus& outcome, const std::filesystem::path& log_path) {
  if (outcome.code == 0) return 0;
  if (outcome.error) hm_core::log::error(kTarget, "{}", outcome.error->to_string());
  if (outcome.code == 2) alert::show(outcome.error ? outcome.error->to_string() : "", log_path);
  return 1;
}

}  // namespace hollowmere_launcher
