// What the player chose on the screen, sent from the screen to the update run. The screen names
// its buttons with these values; the run answers them.
#pragma once

#include <cstdint>
#include <string_view>

namespace hm_window {

// Screen to run: what the player chose.
enum class Action : std::uint8_t {
  TryAgain = 0,    // run the whole check again
  PlayAnyway = 1,  // start the install as it stands
  Quit = 2,        // the player closed the launcher; the screen never sends it
};

// "Try again", "Play anyway", "Quit": the button labels and the names in log lines.
constexpr std::string_view text(Action action) {
  switch (action) {
    case Action::TryAgain:
      return "Try again";
    case Action::PlayAnyway:
      return "Play anyway";
    case Action::Quit:
      return "Quit";
  }
  return "Quit";
}

}  // namespace hm_window
