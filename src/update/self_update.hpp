// The launcher replacing itself: the release's bootstrap archive is unpacked beside the installed
// bundle, checked to hold the launcher the release names, swapped into the bundle's place while
// the old launcher still runs, and started. The previous bundle waits at the superseded path
// ("Hollowmere.app.old") until the next start removes it.
//
//   install_launcher      staged archive -> new bundle at the installed name
//   relaunch              start the installed launcher as a new, detached process
//   sweep_old_launcher    at every start: the superseded bundle goes (or comes back, see below)
//   sweep_scratch_folders at every start: the scratch folders of runs that stopped part way go
//   replace_in_two_steps, move_aside, remove_superseded, replace_running_executable
//                         the steps, public for the callers and tests that need one alone
//
// Every file-system step goes through hm_platform::files(). Log target: hm_update::self_update.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/error.hpp"
#include "update/layout.hpp"
#include "wire/manifest.hpp"
#include "wire/signature.hpp"

namespace hm_update::self_update {

// What travels with the origin, as the engine names it.
using hm_wire::Release;
using hm_wire::Trust;

// `path` with ".old" appended to its text.
std::filesystem::path with_old_suffix(const std::filesystem::path& path);
// The launcher application's superseded path.
std::filesystem::path superseded_path(const InstallLayout& layout);

// Replaces the installed launcher with the one in `staged` (the bootstrap archive for a bundle,
// the executable itself otherwise). The archive is unpacked into ".hollowmere-update-{pid}"
// beside the bundle, which is removed on every way out; it may unpack to 16 times the
// release's launcher size (at least 64 MiB) and to no more than the room there is. The new
// bundle must stand on its own: its launcher a file reached without following links, and
// every link in it leading inside it. Fails, the installed bundle untouched, with "{} is not in
// an applications directory", "creating {}", "asking how much room is left on {}", "unpacking
// {}", "{} names no bundle", "{} holds no {}, so it is not this application's bootstrap", "{}
// is not inside {}", "{} holds {} as a symbolic link, and the launcher must be a file in the
// bundle itself", "{} reaches {} through the symbolic link {}, and the launcher must be a file
// in the bundle itself", "{} holds {}, a symbolic link to {} that leads out of {}" (or "that
// leads nowhere", for a chain of links no system follows to its end), "{} holds no {}", "{}
// holds a launcher hashing to {}, and the {} release {} names {}" or "exchanging {} with {}";
// a failed two-rename replacement puts the old bundle back or says it could not. With `trusted`
// keys (this launcher's own), the new launcher must trust at least one of them, read from its
// executable before anything is swapped: otherwise it fails with "the new launcher from {}
// trusts none of this launcher's keys ({}): it trusts no key" (or "it trusts only the keys {}"), or
// with "reading the keys the new launcher from {} trusts" over the reading's failure, so that a
// launcher that checks signatures never hands the install to one that does not. On success the
// old bundle is at the superseded path (or, if it could not be moved there, gone with the
// scratch folder). Runs on one thread; not two at once for one layout.
hm_core::Result<void> install_launcher(const InstallLayout& layout, const Release& release,
                                       const std::filesystem::path& staged,
                                       const Trust& trusted = Trust());

// Starts the installed launcher with `arguments` in a session of its own and does not wait.
// Fails with "starting {}" (the bundle, or the executable without one) over the reason.
hm_core::Result<void> relaunch(const InstallLayout& layout, std::span<const std::string> arguments);

// Removes the superseded path, only warning when it cannot. When nothing is at the launcher's
// own name but the superseded path holds a launcher (a replacement killed between its two
// renames), that launcher is put back at its name instead, so the install never loses its only
// launcher.
void sweep_old_launcher(const InstallLayout& layout);

// Which scratch folders a start takes away.
enum class ScratchFolders {
  // Those whose process no longer runs: safe while two launchers may run at once. A folder
  // whose process id has been taken by another process stays until a start finds it free.
  of_ended_processes,
  // Every one but this process's own: for a launcher that knows it is the only one running.
  all_but_own,
};

// Removes, from the bundle's folder, the scratch folders (".hollowmere-update-{pid}") that
// runs stopped part way left behind, as `which` says; never this process's own. Each removed
// is logged; one that cannot be is the warning "{} was left behind by an update: {}". Read-only
// folders in them are opened up first. Without a bundle there is nothing to do.
void sweep_scratch_folders(const InstallLayout& layout, ScratchFolders which);

// Removes a folder with everything in it (read-only folders in it opened up first), or a file or
// link (never followed), at `path`. Nothing there (the path, or a parent of it, missing or not a
// folder) is fine and silent; a leftover that cannot be removed is the warning "{} is left over
// from an update: {}".
void remove_superseded(const std::filesystem::path& path);

// Renames `current` to `aside`: true when moved, false when `current` did not exist. Fails with
// "moving {} aside".
hm_core::Result<bool> move_aside(const std::filesystem::path& current,
                                 const std::filesystem::path& aside);

// Moves `current` aside, then `replacement` to `target`; between the two nothing is at
// `target`. When the second rename fails, what was moved aside goes back: "moving {} into place"
// (the replacement), or "putting {} back after the new one could not be moved into place" (the
// aside path) when that fails too.
hm_core::Result<void> replace_in_two_steps(const std::filesystem::path& current,
                                           const std::filesystem::path& aside,
                                           const std::filesystem::path& replacement,
                                           const std::filesystem::path& target);

// For a launcher without a bundle: the executable is moved to its ".old" path and `replacement`
// renamed (or copied) into its place, then made runnable. Fails with "creating {}", "moving {}
// aside", "copying {} to {}", "putting {} back after the new one could not be moved into place"
// or "making {} runnable".
hm_core::Result<void> replace_running_executable(const std::filesystem::path& executable,
                                                 const std::filesystem::path& replacement);

}  // namespace hm_update::self_update
