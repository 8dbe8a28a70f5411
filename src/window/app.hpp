// The launcher's window: a borderless 640 x 380 panel titled "Hollowmere", centred on the main
// display, drawn every 16 ms through the window's GPU backend, with its event loop on the main
// thread. A demo script or a live update run drives what it shows; the live run talks to it
// only through the ScreenLink's queues and the shared Progress record.
//
// The player drags the window from anywhere that is not a button (the window manager moves it:
// SDL's hit test answers "draggable" there), closes it with the close mark or Escape, and after
// a failure chooses "Try again" or "Play anyway".
//
//   Live, Driver  what feeds the screen
//   run           the window from its creation to the mode's ExitStatus
//   centred       where the window goes on a display
#pragma once

#include <memory>
#include <variant>

#include "core/error.hpp"
#include "update/progress.hpp"
#include "window/demo.hpp"
#include "window/exit_status.hpp"
#include "window/link.hpp"

namespace hm_window::app {

inline constexpr int width = 640;   // points
inline constexpr int height = 380;  // points

// A live update run: the screen's ends of both queues (with the report received before the
// window existed, if any) and the progress record the run advances.
struct Live {
  ScreenLink link;
  std::shared_ptr<const hm_update::Progress> progress;
};

using Driver = std::variant<Demo, Live>;

// Opens the window and runs its event loop until the player closes it (close mark, Escape or
// the window's close request), the live run finishes or goes, or the window cannot be shown.
// Returns the mode's exit status: the demo 0; a live run 0 when it finished or the player left it
// working, else 1 with the failure on screen, or "the update stopped without saying what it had
// observed". A window that cannot be shown is an error, logged whole at error level: "creating
// the launcher's window: no display could be opened: ..." (naming the display tried),
// "creating the launcher's window: libSDL2-2.0.so.0 could not be loaded: ..." (SDL2, loaded only
// when a window is asked for, is missing), "no GPU
// adapter can present to the launcher's window: ..." (the display has no GL), "creating the
// launcher's window surface: ..." (no GL framebuffer of the display fits), "requesting the
// hollowmere launcher device: ...", "the adapter {} cannot present to the launcher's window",
// "preparing the screen's renderer: ...", or "creating the event loop: ...". While it runs, a
// message sent by the live run wakes the loop at once instead of at its next tick. Main thread
// only; one window at a time.
hm_core::Result<ExitStatus> run(Driver driver);

struct Position {
  int x, y;
  friend bool operator==(const Position&, const Position&) = default;
};

// The top-left corner, in points, that centres a width x height window on a display whose
// bounds (in points) start at (x, y) and measure w x h. The window may stick out of a display
// smaller than itself.
Position centred(int x, int y, int w, int h);

}  // namespace hm_window::app
