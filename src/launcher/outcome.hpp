// How a mode ended, as `finish` turns it into the exit status.
#pragma once

#include <optional>
#include <utility>

#include "core/error.hpp"

namespace hollowmere_launcher {

struct Outcome {
  // 0: success. 1: a failure that needs no message box (the window showed it, or nobody is in
  // front of this mode). 2: a failure to be shown in a message box.
  int code = 0;
  std::optional<hm_core::Error> error;  // present for 1 and 2

  static Outcome success() { return {0, std::nullopt}; }
  static Outcome failure(hm_core::Error error) { return {1, std::move(error)}; }
  static Outcome alert(hm_core::Error error) { return {2, std::move(error)}; }

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

}  // namespace hollowmere_launcher
