// Applying a release: the only code that changes the game's files.
//
//   1. download stage (update/download.hpp): every content the plan needs becomes a verified
//      blob in the data root's ".staging" folder, named by its 64-digit digest, from a BlobSource;
//   2. placing: "pending.json" is written, removed files are deleted (never outside the data
//      root, even through a link), the blobs are moved into place (a content placed twice is
//      copied from its first place), the game is made runnable, "install.json" is rewritten and
//      "pending.json" cleared. Removal comes first so that a file may become a folder, a folder
//      a file, and a name change only its case;
//   3. staging is emptied, but for the new launcher's content when the release names one.
//
// `install` runs the three in order; this module places, and asks the download stage for the
// bytes. Nothing in the install is touched until every content is in staging; an interrupted
// apply leaves "pending.json", which has the next run verify every file. Nothing is retried or
// undone here. Cleaning staging never fails an apply: it only warns.
//
// Log target: hm_update::apply.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/layout.hpp"
#include "update/progress.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/relative_path.hpp"

namespace hm_update::apply {

// What travels with the origin, as the engine names it.
using hm_wire::Channel;
using hm_wire::RelativePath;
using hm_wire::Release;

// Whether the plan's files can be placed and removed, looked at before anything changes: no
// release path is both a file and the folder of another, every name is within the file system's
// limits, every folder on the way to a destination and of a removal lies inside the data root
// once links are resolved, nothing the plan does not remove stands in the way (a file or link
// where a folder goes, a folder where a file goes), and nothing the apply changes is locked by a
// flag of the file system's (immutable or append-only: a file it replaces or removes, the folder
// it puts a file in or removes one from, the data root and "install.json", and the game when its
// mode is still to be set). Fails with "the release names {} both as a file and as the folder of
// {}", "the release names {}, whose name {} is longer than the {} bytes a name may have in {}",
// "{} is longer than the {} bytes a path may have", "{} resolves outside {}", "{} is not a
// folder, yet the release puts {} inside it, and the launcher may not remove it", "{} is a folder
// where the release puts a file, and the launcher may not remove {} in it", "{} is locked ({}),
// so the launcher cannot replace it" (or "remove it", "make it runnable"), "{} is locked
// (immutable), so the launcher cannot put {} in it", "{} is locked ({}), so the launcher cannot
// replace {} in it" (or "remove {} from it"), or "looking at {}", "reading {}", "resolving {}".
// The flag is "immutable" or "append-only". A plan with nothing to place or remove passes without
// a look.
hm_core::Result<void> check_placing(const difference::Plan& plan, const Release& release,
                                    const std::filesystem::path& root);

// Brings the install to `release` by `plan` on the calling thread: makes the staging folder,
// gathers every content from `source` (download::gather, on the download stage's own threads),
// then places and records. Returns the path of the launcher content left in staging when the plan
// replaces the launcher, otherwise nullopt. check_placing comes first, so a release that cannot be
// placed fails with nothing downloaded and nothing changed. Any later failure returns at once and
// leaves everything as it stands, "pending.json" included when it was written.
hm_core::Result<std::optional<std::filesystem::path>> install(
    const download::BlobSource& source, const Release& release, Channel channel,
    const difference::Plan& plan, const InstallLayout& layout, Progress& progress);

// Deletes each listed file (or empty folder) under `root`, in order, adding 1 to
// progress.files_done per path, and prunes the folders it leaves empty (never `root` itself). A
// file already gone counts as done. Fails with "looking at {}", "{} resolves outside {}" (a folder
// linked out of the install: nothing outside is deleted), is_inside's "resolving {}", or "removing
// {}".
hm_core::Result<void> remove_files(const std::vector<RelativePath>& remove,
                                   const std::filesystem::path& root, Progress& progress);

// Removes every entry of `staging` but `keep` (download::sweep), then `staging` itself when
// there is nothing to keep. Never fails: problems are warnings.
void clear_staging(const std::filesystem::path& staging,
                   const std::optional<std::filesystem::path>& keep);

// Records an install that already holds every file of `release` as it should (a plan with
// nothing to fetch or remove): makes the game runnable, writes "install.json" for `release` on
// `channel` and clears "pending.json", in that order, so a failure part way leaves the pending
// record for the next run; then clears staging of what an interrupted apply left there, all but
// the release's launcher content (the self-update that may follow takes it from there). Fails
// with "making {} runnable" or the records' own errors; clearing staging only warns.
hm_core::Result<void> settle(const Release& release, Channel channel, const InstallLayout& layout);

}  // namespace hm_update::apply
