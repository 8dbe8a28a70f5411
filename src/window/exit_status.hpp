// The launcher's exit status, with the failure behind it: what a mode (the window's included)
// hands to `finish`, which logs the failure, shows it when asked to, and exits with the code.
#pragma once

#include <optional>
#include <utility>

#include "core/error.hpp"

namespace hm_window {

struct ExitStatus {
  // 0: success. 1: a failure that needs no message box (the window showed it, or nobody is in
  // front of this mode). 2: a failure to be shown in a message box.
  int code = 0;
  std::optional<hm_core::Error> error;  // present for 1 and 2, but for stood_aside

  static ExitStatus success() { return {0, std::nullopt}; }
  static ExitStatus failure(hm_core::Error error) { return {1, std::move(error)}; }
  static ExitStatus alert(hm_core::Error error) { return {2, std::move(error)}; }
  // 1 with nothing more to log: the run left the install to another launcher, and said so. A
  // second start by an impatient player is no failure to shout about.
  static ExitStatus stood_aside() { return {1, std::nullopt}; }

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

}  // namespace hm_window
