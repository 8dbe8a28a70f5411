// The demo: made-up states that drive the screen with no network, no install and no update run
// behind it. `demo::sample` gives one still state per stage (also what a screenshot shows);
// `Demo::state_at` plays a script from checking through downloading and applying to starting,
// or holds one stage still.
#pragma once

#include <optional>

#include "window/stage.hpp"

namespace hm_window {

namespace demo {

// The sample state of `stage`, with `elapsed` 2.2 s (faded in, spring snapped): installed
// 2026.09.17.3, offered 2026.09.18.1 (none while checking), and the stage's counts. Pure.
LauncherState sample(Stage stage);

}  // namespace demo

struct Demo {
  std::optional<Stage> held;  // none: play the script

  // The state `t` seconds after the window opened; its `elapsed` is `t`. A held stage is its
  // sample; the script is checking until 2.2 s, downloading until 16.2 s, applying until 19.2 s,
  // and starting from then on (each boundary belongs to the later step). Pure.
  LauncherState state_at(float t) const;
};

}  // namespace hm_window
