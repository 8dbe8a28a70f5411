// Placing the launcher: a launcher started from a bundle anywhere but its installed place (the
// download folder, a disk image) moves its bundle there, leaves a link to it on the desktop,
// starts the installed copy with the same arguments, and ends. Replacing the installed launcher
// with a newer release's is another job: hm_update::self_update::install_launcher.
//
// Log targets: hollowmere_launcher (the decision), hollowmere_launcher::install_self (the steps,
// under the name earlier launchers' logs have always given them).
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "update/layout.hpp"

namespace hollowmere_launcher {

enum class Placed {
  go_on,        // this run carries on from where it is
  handed_over,  // the installed copy has been started; this process ends with status 0
};

// Places the bundle holding `running_executable` at the layout's bundle path, unless it is not
// in a bundle, is the installed copy already (compared canonically), or `handed_over` says
// another launcher started this one just after installing or replacing a copy (then only a
// warning, so launchers never start each other in a loop). `handover` is this launcher's
// arguments; the installed copy gets them with "--placed" (placed_arguments), not the
// self-update's "--relaunched", so it may still update itself. Fails with "creating {}", "taking
// away the {} that is already there", "copying {} to {}" or the relaunch's "starting {}"; a
// desktop link that cannot be made is only a warning.
hm_core::Result<Placed> place_launcher(const hm_update::InstallLayout& layout,
                                       const std::filesystem::path& running_executable,
                                       bool handed_over, std::span<const std::string> handover);

// Puts a symbolic link to `installed` on the desktop (HOME/Desktop/its name): made where nothing
// is, replacing a link, leaving anything else alone. Fails with "{} names no bundle", "HOME is
// not set, so there is no desktop to put the game on", "looking at {}", "taking away the link
// at {}" or "linking {} to {}".
hm_core::Result<void> leave_a_way_in(const std::filesystem::path& installed);

}  // namespace hollowmere_launcher
