// The window and its event loop.
//
//   Launcher   what the loop calls: resumed, window_event, about_to_wait, redraw, end
//   run        SDL's loop around a Launcher: events, a wake-up per batch, a frame every 16 ms
#include "window/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/this_process.hpp"
#include "platform/thread.hpp"
#include "ui/canvas.hpp"
#include "ui/fonts.hpp"
#include "window/gpu_window.hpp"
#include "window/overlay.hpp"
#include "window/screen.hpp"
#include "window/system_libraries.hpp"

namespace hm_window::app {
namespace {

constexpr std::string_view kTarget = "hollowmere_launcher::app";
using Clock = std::chrono::steady_clock;
constexpr auto tick = std::chrono::milliseconds(16);

// The SDL event a message from the run pushes to wake the loop before its next tick.
Uint32 wake_event() {
  static const Uint32 type = sdl::RegisterEvents(1);
  return type;
}

// The window and what draws into it. The overlay's GL objects go first, then the context, then
// the window they live on.
struct OpenWindow {
  SDL_Window* window = nullptr;
  std::optional<gpu::Gpu> gpu;
  std::optional<Overlay> overlay;
  std::optional<std::string> drag_refused;  // why SDL cannot let the window manager drag it
  bool gl_loaded = false;

  OpenWindow() = default;
  OpenWindow(const OpenWindow&) = delete;
  OpenWindow& operator=(const OpenWindow&) = delete;
  ~OpenWindow() {
    overlay.reset();
    gpu.reset();
    if (window != nullptr) sdl::DestroyWindow(window);
    if (gl_loaded) gpu::unload_library();
  }
};

// The system's arrow and pointing hand, made once per window.
struct Cursors {
  SDL_Cursor* arrow = sdl::CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
  SDL_Cursor* hand = sdl::CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  Cursors() = default;
  Cursors(const Cursors&) = delete;
  Cursors& operator=(const Cursors&) = delete;
  ~Cursors() {
    if (arrow != nullptr) sdl::FreeCursor(arrow);
    if (hand != nullptr) sdl::FreeCursor(hand);
  }
};

// Starts SDL's video on the display this session names. Left to itself SDL falls back to its
// offscreen driver when there is no display, and the launcher would then work on in a window
// nobody can see or close; it would also probe Wayland and the console with no display named,
// which says nothing useful and has libwayland complain on stderr. SDL_VIDEODRIVER still picks
// any driver by name.
hm_core::Result<void> start_video() {
  if (const auto chosen = hm_platform::environment("SDL_VIDEODRIVER"); chosen && !chosen->empty()) {
    if (sdl::InitSubSystem(SDL_INIT_VIDEO) != 0) return hm_core::fail(sdl::GetError());
    return {};
  }
  struct Candidate {
    std::string_view driver, variable, kind;
  };
  std::vector<std::string> unanswered, reasons;
  for (const Candidate c :
       {Candidate{"x11", "DISPLAY", "X"}, Candidate{"wayland", "WAYLAND_DISPLAY", "Wayland"}}) {
    const auto named = hm_platform::environment(std::string(c.variable).c_str());
    if (!named || named->empty()) continue;
    const std::string display = fmt::format("the {} display \"{}\"", c.kind, *named);
    // A Wayland display named relative to a runtime folder that is not set cannot answer (and
    // libwayland would say so on stderr).
    const auto runtime = hm_platform::environment("XDG_RUNTIME_DIR");
    if (c.driver == "wayland" && !named->starts_with('/') && (!runtime || runtime->empty())) {
      unanswered.push_back(display);
      continue;
    }
    sdl::SetHintWithPriority(SDL_HINT_VIDEODRIVER, std::string(c.driver).c_str(),
                             SDL_HINT_OVERRIDE);
    if (sdl::InitSubSystem(SDL_INIT_VIDEO) == 0) return {};
    // SDL says only "x11 not available" when the display does not answer; anything else is a
    // display that answered and then failed, and its reason is worth keeping.
    const std::string reason = sdl::GetError();
    if (reason == fmt::format("{} not available", c.driver)) {
      unanswered.push_back(display);
    } else {
      reasons.push_back(fmt::format("{}: {}", display, reason));
    }
  }
  if (!reasons.empty()) return hm_core::fail(fmt::format("{}", fmt::join(reasons, "; ")));
  if (unanswered.empty()) {
    return hm_core::fail("no display could be opened: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  return hm_core::fail(
      fmt::format("no display could be opened: tried {}", fmt::join(unanswered, " and ")));
}

class Launcher {
 public:
  explicit Launcher(Driver driver) : driver_(std::move(driver)) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  bool leaving() const { return leaving_; }

  // Opens the window with its GPU backend and overlay; a failure is logged, kept and ends the
  // loop.
  void resumed() {
    if (window_) return;
    hm_core::log::info(kTarget, "opening the launcher's window");
    auto opened = open();
    if (!opened) {
      hm_core::log::error(kTarget, "{}", opened.error().to_string());
      if (!error_) error_ = std::move(opened.error());
      leaving_ = true;
      return;
    }
    window_ = std::move(*opened);
    if (!window_->drag_refused) {
      sdl::SetWindowHitTest(window_->window, &Launcher::hit_test, this);
    }
    cursors_.emplace();
    started_ = Clock::now();
  }

  void window_event(const SDL_Event& event) {
    switch (event.type) {
      case SDL_QUIT:
        leaving_ = true;
        break;
      case SDL_WINDOWEVENT:
        window_changed(event.window);
        break;
      case SDL_KEYDOWN:
        if (event.key.keysym.sym == SDLK_ESCAPE) leaving_ = true;
        break;
      case SDL_MOUSEMOTION:
        cursor_x_ = static_cast<float>(event.motion.x);
        cursor_y_ = static_cast<float>(event.motion.y);
        cursor_inside_ = true;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT && window_) {
          // SDL reports the press where it happened, in points.
          cursor_x_ = static_cast<float>(event.button.x);
          cursor_y_ = static_cast<float>(event.button.y);
          cursor_inside_ = true;
          pressed();
        }
        break;
      default:
        break;  // the wake-up event needs nothing: about_to_wait follows every batch
    }
  }

  // Once per wake-up, after its events: hands the player's choice to the run and takes the
  // run's messages.
  void about_to_wait() {
    if (leaving_) return;
    auto chosen = std::exchange(pending_, std::nullopt);
    if (auto* live = std::get_if<Live>(&driver_)) {
      if (live->link.wake(chosen)) leaving_ = true;
    }
  }

  // What the window's first frame will most likely show, known before it opens.
  LauncherState first_state() const {
    if (const auto* demo = std::get_if<Demo>(&driver_)) return demo->state_at(0.0f);
    const auto& live = std::get<Live>(driver_);
    return live.link.preview(*live.progress);
  }

  void redraw() {
    const auto now = Clock::now();
    const float elapsed = std::max(std::chrono::duration<float>(now - started_).count(), 0.0f);
    if (const auto* demo = std::get_if<Demo>(&driver_)) {
      state_ = demo->state_at(elapsed);
    } else {
      auto& live = std::get<Live>(driver_);
      state_ = live.link.frame(*live.progress, now, elapsed);
    }
    if (!window_) return;
    // Hover feedback follows every frame that is on screen, drawn anew or not.
    if (window_->gpu->draw(*window_->overlay, screen_, state_, scale()) !=
        gpu::Gpu::Frame::Skipped) {
      hover();
    }
  }

  hm_core::Result<ExitStatus> end() {
    if (error_) return hm_core::fail(*error_);
    if (auto* live = std::get_if<Live>(&driver_)) return live->link.exit_status();
    return ExitStatus::success();
  }

  // Has every message of a live run call `waker` on the run's thread; empty stops it, and
  // once that returns no call is running.
  void wake_with(std::function<void()> waker) {
    if (auto* live = std::get_if<Live>(&driver_)) live->link.wake_with(std::move(waker));
  }

 private:
  hm_core::Result<std::unique_ptr<OpenWindow>> open() {
    constexpr std::string_view creating = "creating the launcher's window";
    // The fonts need no GL context: they are read on another thread while the GL driver loads
    // and the window comes up, which is most of the time to the first frame. The text of the
    // first frame is baked there too, for a window of one pixel per point (the usual kind; at
    // another scale the first frame bakes its own sizes as every later change does).
    std::future<hm_core::Result<hm_ui::Canvas>> canvas;
    try {
      canvas = std::async(std::launch::async, [first = first_state()] {
        hm_platform::name_this_thread("hm-fonts");
        auto made = hm_ui::Canvas::create(hm_ui::fonts::definitions());
        if (made) Overlay::bake_ahead(*made, first, width, height, 1.0f);
        return made;
      });
    } catch (const std::system_error&) {
      // No thread to spare: the fonts are read here once the context is up.
    }
    if (auto video = start_video(); !video) {
      return hm_core::fail(std::move(video.error()).context(std::string(creating)));
    }
    int x = SDL_WINDOWPOS_CENTERED_DISPLAY(0), y = SDL_WINDOWPOS_CENTERED_DISPLAY(0);
    if (SDL_Rect bounds; sdl::GetDisplayBounds(0, &bounds) == 0) {
      const Position at = centred(bounds.x, bounds.y, bounds.w, bounds.h);
      x = at.x;
      y = at.y;
    }
    constexpr Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI;
    auto owned = std::make_unique<OpenWindow>();
    OpenWindow& opened = *owned;
    // A GL window is the window and its GPU surface in one; GL is loaded first so that a
    // display without it is told apart from one that cannot make windows.
    if (auto loaded = gpu::load_library(); !loaded) return hm_core::fail(std::move(loaded.error()));
    opened.gl_loaded = true;
    // An sRGB-capable framebuffer when the display has one, else a plain one: the overlay
    // writes unencoded bytes into either.
    gpu::request_context(true);
    opened.window = sdl::CreateWindow("Hollowmere", x, y, width, height, flags);
    if (opened.window == nullptr) {
      gpu::request_context(false);
      opened.window = sdl::CreateWindow("Hollowmere", x, y, width, height, flags);
    }
    if (opened.window == nullptr) {
      hm_core::Error refused(sdl::GetError());
      // A window without GL that can be made (unseen) puts the refusal on the GL surface: no
      // visual of this display fits the framebuffer asked for.
      SDL_Window* plain = sdl::CreateWindow("Hollowmere", x, y, width, height,
                                            SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
      if (plain == nullptr) return hm_core::fail(std::move(refused).context(std::string(creating)));
      sdl::DestroyWindow(plain);
      return hm_core::fail(std::move(refused).context("creating the launcher's window surface"));
    }
    auto device = gpu::Gpu::create(opened.window);
    if (!device) return hm_core::fail(std::move(device.error()));
    opened.gpu.emplace(std::move(*device));
    auto overlay = canvas.valid() ? Overlay::create(canvas.get()) : Overlay::create();
    if (!overlay) return hm_core::fail(std::move(overlay.error()));
    opened.overlay.emplace(std::move(*overlay));
    // Asking for the hit test before it is needed tells whether drags can work at all.
    if (sdl::SetWindowHitTest(opened.window, nullptr, nullptr) != 0) {
      opened.drag_refused = sdl::GetError();
    }
    return owned;
  }

  void window_changed(const SDL_WindowEvent& event) {
    switch (event.event) {
      case SDL_WINDOWEVENT_CLOSE:
        leaving_ = true;
        break;
      case SDL_WINDOWEVENT_LEAVE:
        cursor_inside_ = false;
        break;
      case SDL_WINDOWEVENT_EXPOSED:
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_RESTORED:
        // Without a compositor an uncovered window has lost its picture.
        if (window_) window_->gpu->invalidate();
        break;
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_DISPLAY_CHANGED:
        // A new size, or a display of another scale: the drawable's pixels are what counts.
        if (window_) {
          int w = 0, h = 0;
          sdl::GL_GetDrawableSize(window_->window, &w, &h);
          if (w > 0 && h > 0) {
            window_->gpu->configure(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
          }
        }
        break;
      default:
        break;
    }
  }

  // Pixels per point: the drawable's width over the window's, at least 0.001.
  float scale() const {
    if (!window_) return 1.0f;
    int points = 0, pixels = 0, unused = 0;
    sdl::GetWindowSize(window_->window, &points, &unused);
    sdl::GL_GetDrawableSize(window_->window, &pixels, &unused);
    if (points <= 0 || pixels <= 0) return 1.0f;
    return std::max(static_cast<float>(pixels) / static_cast<float>(points), 0.001f);
  }

  LauncherLayout layout() const {
    return LauncherLayout::for_surface(window_->gpu->width(), window_->gpu->height(), scale());
  }

  std::optional<Action> action_under_cursor() const {
    if (!cursor_inside_) return std::nullopt;
    return layout().action_at(state_, cursor_x_, cursor_y_);
  }

  // A left press SDL handed to us: on an action, or where the window manager could not take a
  // drag.
  void pressed() {
    const std::optional<Action> action = action_under_cursor();
    if (action == Action::Quit) {
      leaving_ = true;
    } else if (action) {
      hm_core::log::info(kTarget, "chose {}", text(*action));
      pending_ = action;
    } else if (window_->drag_refused) {
      hm_core::log::warn(kTarget, "the window did not take the drag: {}", *window_->drag_refused);
    }
    // Otherwise the hit test answered "draggable" for a point that was a button when SDL asked
    // and the window manager has the drag; nothing is left to do here.
  }

  // Left presses off the actions go to the window manager as a move of the window.
  static SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* point, void* data) {
    const auto& self = *static_cast<const Launcher*>(data);
    const auto action = self.layout().action_at(self.state_, static_cast<float>(point->x),
                                                static_cast<float>(point->y));
    return action ? SDL_HITTEST_NORMAL : SDL_HITTEST_DRAGGABLE;
  }

  void hover() {
    if (cursor_inside_) {
      const bool over = action_under_cursor().has_value();
      if (over != hovering_) {
        sdl::SetCursor(over ? cursors_->hand : cursors_->arrow);
        hovering_ = over;
      }
    } else if (hovering_) {
      sdl::SetCursor(cursors_->arrow);
      hovering_ = false;
    }
  }

  Driver driver_;
  LauncherScreen screen_;
  std::optional<Cursors> cursors_;
  std::unique_ptr<OpenWindow> window_;
  LauncherState state_;
  Clock::time_point started_ = Clock::now();
  float cursor_x_ = 0, cursor_y_ = 0;
  bool cursor_inside_ = false;
  bool hovering_ = false;
  std::optional<Action> pending_;
  std::optional<hm_core::Error> error_;
  bool leaving_ = false;
};

// SDL for one window's life: the event system from the start, video from the window's opening;
// all of it shut when the loop ends.
struct SdlSession {
  SdlSession() = default;
  SdlSession(const SdlSession&) = delete;
  SdlSession& operator=(const SdlSession&) = delete;
  ~SdlSession() { sdl::Quit(); }
};

}  // namespace

Position centred(int x, int y, int w, int h) { return {x + (w - width) / 2, y + (h - height) / 2}; }

hm_core::Result<ExitStatus> run(Driver driver) {
  // SDL is loaded here, not at the program's start: most starts never open the window.
  if (auto loaded = system_libraries::load_sdl(); !loaded) {
    return hm_core::fail(std::move(loaded.error()).context("creating the launcher's window"));
  }
  // A launcher has no reason to hold off the screen saver, which SDL does by default.
  sdl::SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  if (sdl::Init(SDL_INIT_EVENTS) != 0) {
    return hm_core::fail(hm_core::Error(sdl::GetError()).context("creating the event loop"));
  }
  SdlSession session;
  const Uint32 wake = wake_event();

  Launcher launcher(std::move(driver));
  launcher.resumed();
  // Messages from the run wake the loop at once; the tick still paces the frames. The waker
  // runs on the run's thread, where pushing an SDL event is safe.
  if (wake != static_cast<Uint32>(-1)) {
    launcher.wake_with([wake] {
      SDL_Event event{};
      event.type = wake;
      sdl::PushEvent(&event);
    });
  }

  auto next_frame = Clock::now();
  while (!launcher.leaving()) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame - Clock::now());
    SDL_Event event;
    if (sdl::WaitEventTimeout(&event, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)))) {
      launcher.window_event(event);
      while (!launcher.leaving() && sdl::PollEvent(&event)) launcher.window_event(event);
    }
    if (launcher.leaving()) break;
    launcher.about_to_wait();
    if (launcher.leaving()) break;
    if (const auto now = Clock::now(); now >= next_frame) {
      launcher.redraw();
      next_frame = now + tick;
    }
  }
  launcher.wake_with(nullptr);
  return launcher.end();
}

}  // namespace hm_window::app
