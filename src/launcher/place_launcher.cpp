/*
 * Moves the application bundle this process runs from to the place the install layout names, then
 * starts it there. place_launcher first settles the cases that change nothing on disk: no bundle,
 * already in place, or just started by another launcher. Otherwise it clears the target, moves or
 * copies the bundle, tries to leave a link on the desktop and relaunches. A failed link costs only
 * a warning; a failure to clear the target, place the bundle or start it goes back to the caller.
 */
#include "launcher/place_launcher.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "launcher/flow.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "update/self_update.hpp"

namespace hollowmere_launcher {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_platform::files;

constexpr std::string_view kTarget = "hollowmere_launcher";
constexpr std::string_view kSteps = "hollowmere_launcher::install_self";

// X in X/Contents/MacOS/executable, when X is a folder named "*.app".
std::optional<fs::path> running_bundle(const fs::path& executable) {
  fs::path bundle = executable;
  // /Applications/G.app/Contents/MacOS/g climbs to MacOS, Contents and then G.app. A short path
  // such as /a/b is at the root after two steps, and the root's parent is the root again, so the
  // check comes before each climb.
  for (int i = 0; i < 3; ++i) {
    if (!bundle.has_relative_path()) return std::nullopt;  // ran out of ancestors
    bundle = bundle.parent_path();
  }
  if (bundle.extension() != ".app") return std::nullopt;
  // Links are followed, so a link to a bundle's folder counts; a status that cannot be read counts
  // as no bundle.
  auto status = files().status_followed(bundle);
  if (!status || status->kind != hm_platform::Kind::folder) return std::nullopt;
  return bundle;
}

// Compares resolved paths, so a bundle reached through a link is still recognised. place_launcher
// relies on this before it removes what is at the target, which could otherwise be the very bundle
// it runs from.
bool same_place(const fs::path& a, const fs::path& b) {
  const auto resolved_a = files().resolve(a);
  const auto resolved_b = files().resolve(b);
  // One that cannot be resolved (nothing installed yet) is never the same.
  return resolved_a && resolved_b && *resolved_a == *resolved_b;
}

hm_core::Result<void> move_or_copy(const fs::path& running, const fs::path& installed) {
  if (files().rename(running, installed)) return {};
  // Another volume, typically: copy the bundle whole, links and modes kept, then drop the old.
  if (auto copied = files().copy_tree(running, installed); !copied) {
    return fail(
        std::move(copied.error())
            .context(fmt::format("copying {} to {}", running.string(), installed.string())));
  }
  // Reached only after a complete copy, so a failed copy leaves the running bundle where it was. A
  // leftover original does not undo the install and is only logged.
  if (auto removed = files().remove_tree(running); !removed) {
    hm_core::log::info(kSteps, "{} was copied rather than moved and is still there: {}",
                       running.string(), removed.error().to_string());
  }
  return {};
}

}  // namespace

hm_core::Result<void> leave_a_way_in(const fs::path& installed) {
  const fs::path name = installed.filename();
  // With such a name the link's path would be the desktop folder itself or the home folder above
  // it.
  if (name.empty() || name == "." || name == "..") {
    return fail(fmt::format("{} names no bundle", installed.string()));
  }
  const auto home = hm_platform::home_folder();
  if (!home) return fail("HOME is not set, so there is no desktop to put the game on");
  const fs::path link = *home / "Desktop" / name;
  // Looks at the name itself, not at what it points to, so a link whose target is gone is still
  // found and replaced.
  auto there = files().status(link);
  if (there && there->kind == hm_platform::Kind::link) {
    if (auto removed = files().remove_file(link); !removed) {
      return fail(std::move(removed.error())
                      .context(fmt::format("taking away the link at {}", link.string())));
    }
  } else if (there) {
    // The player's own file, folder or copy: never ours to replace.
    hm_core::log::info(kSteps, "{} is already something other than a link, and is left alone",
                       link.string());
    return {};
  } else if (!hm_platform::is_not_found(there.error())) {
    return fail(std::move(there.error()).context(fmt::format("looking at {}", link.string())));
  }
  if (auto linked = files().make_link(installed, link); !linked) {
    return fail(std::move(linked.error())
                    .context(fmt::format("linking {} to {}", link.string(), installed.string())));
  }
  hm_core::log::info(kSteps, "{} points at {}", link.string(), installed.string());
  return {};
}

hm_core::Result<Placed> place_launcher(const hm_update::InstallLayout& layout,
                                       const fs::path& running_executable, bool handed_over,
                                       std::span<const std::string> handover) {
  const auto running = running_bundle(running_executable);
  if (!running) {
    hm_core::log::info(
        kTarget, "{}, so this run goes on from where it is rather than installing itself",
        fmt::format("{} is not inside an application bundle", running_executable.string()));
    return Placed::go_on;
  }
  const fs::path installed = layout.application();
  if (same_place(*running, installed)) return Placed::go_on;
  if (handed_over) {
    // Installing again could make launchers start each other without end.
    hm_core::log::warn(
        kTarget,
        "{} was started by a launcher that had just installed one, and is not the copy at {}",
        running->string(), installed.string());
    return Placed::go_on;
  }

  if (const fs::path parent = installed.parent_path(); !parent.empty()) {
    if (auto made = files().make_folders(parent); !made) {
      return fail(std::move(made.error()).context(fmt::format("creating {}", parent.string())));
    }
  }
  auto there = files().status(installed);
  // An error other than "not found" also leads to the removal, whose own failure is then reported.
  // The target has to be clear because a rename does not replace a folder with something in it.
  if (there || !hm_platform::is_not_found(there.error())) {
    if (auto removed = files().remove_tree(installed); !removed) {
      return fail(std::move(removed.error())
                      .context(fmt::format("taking away the {} that is already there",
                                           installed.string())));
    }
  }
  if (auto placed = move_or_copy(*running, installed); !placed) return fail(placed.error());
  hm_core::log::info(kSteps, "installed {} to {}", running->string(), installed.string());

  if (auto way_in = leave_a_way_in(installed); !way_in) {
    hm_core::log::warn(kSteps, "{}; the install stands and the launcher is at {}",
                       way_in.error().to_string(), installed.string());
  }

  // Its own mark, not the self-update's: the placed copy may be older than the channel's release
  // and must still be free to replace itself once.
  const std::vector<std::string> arguments = placed_arguments(handover);
  // The running bundle has usually moved away by now, so the start goes by the layout rather than
  // by the running path.
  if (auto started = hm_update::self_update::relaunch(layout, arguments); !started) {
    return fail(std::move(started.error()));
  }
  hm_core::log::info(kTarget, "the installed launcher has been started, and this one is finished");
  return Placed::handed_over;
}

}  // namespace hollowmere_launcher
