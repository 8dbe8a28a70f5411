/*
 * Turns stages into their text keys and back; the reverse lookup compares against key itself, so
 * each spelling is kept in one place.
 */
#include "launcher/state.hpp"

namespace hollowmere_launcher {

std::string_view key(Stage stage) {
  switch (stage) {
    case Stage::Checking: return "checking";
    case Stage::Verifying: return "verifying";
    case Stage::Downloading: return "downloading";
    case Stage::Applying: return "applying";
    case Stage::UpdatingLauncher: return "updating-launcher";
    case Stage::Starting: return "starting";
    case Stage::Failed: return "failed";
  }
  // Reached only by a value that matches no case above.
  return "checking";
}

std::optional<Stage> stage_from_key(std::string_view text) {
  for (const Stage stage : all_stages) {
    if (key(stage) == text) return stage;
  }
  return std::nullopt;
}

}  // namespace hollowmere_launcher
