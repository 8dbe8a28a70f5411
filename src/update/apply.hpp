// Applying a release: the only code that changes the game's files.
//
//   1. download stage: every content the plan needs becomes a verified blob in the data root's
//      ".staging" folder, named by its 64-digit digest. Blobs an interrupted run left there are
//      kept when they still hash to their name; the rest are fetched, at most six at a time, on
//      threads "hm-download-0" to "hm-download-5", each into "<digest>.part" and renamed into
//      place only once the client has checked its size and digest;
//   2. placing: "pending.json" is written, removed files are deleted (never outside the data
//      root, even through a link), the blobs are moved into place (a content placed twice is
//      copied from its first place), the game is made runnable, "install.json" is rewritten and
//      "pending.json" cleared. Removal comes first so that a file may become a folder, a folder
//      a file, and a name change only its case;
//   3. staging is emptied, but for the new launcher's content when the release names one.
//
// Nothing in the install is touched until every content is in staging; an interrupted apply
// leaves "pending.json", which has the next run verify every file. Nothing is retried or undone
// here. Cleaning staging never fails an apply: it only warns.
//
// Log target: hm_update::apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "update/channel.hpp"
#include "update/client.hpp"
#include "update/difference.hpp"
#include "update/digest.hpp"
#include "update/layout.hpp"
#include "update/manifest.hpp"
#include "update/progress.hpp"

namespace hm_update::apply {

// The contents an apply needs in staging, by digest, with their sizes.
using Wanted = std::map<Digest, std::uint64_t>;

// One content to download.
struct Blob {
  Digest digest;
  std::uint64_t size;

  friend bool operator==(const Blob&, const Blob&) = default;
};

// The least room a download leaves free beyond its own bytes: 512 MiB.
inline constexpr std::uint64_t kSpareRoom = 536'870'912;

// How many blobs are downloaded at a time, each on a thread and a connection of its own.
inline constexpr std::size_t kDownloadThreads = 6;

// The content that replaces the launcher: the release's bootstrap archive on macos-arm64, its
// launcher executable elsewhere.
Blob launcher_content(const Release& release);

// One entry per distinct digest of the plan's `fetch`, plus the launcher content when the plan
// replaces the launcher; where two share a digest, the later size stands.
Wanted wanted(const difference::Plan& plan, const Release& release);

// Keeps the blobs in `staging` that are wanted, of the wanted size and hashing to their name
// (checked in parallel on the process-wide pool), and sweeps away everything else. Sets progress
// to Verifying over the candidates and counts each check. Fails with "reading {}" when staging
// cannot be listed; removals that fail are only warnings.
hm_core::Result<std::set<Digest>> sweep_staging(const std::filesystem::path& staging,
                                                const Wanted& wanted, Progress& progress);

// The wanted blobs that staging does not hold, in digest order.
std::vector<Blob> missing(const Wanted& wanted, const std::set<Digest>& have);

// Whether `available` bytes on the file system of `root` leave room for a download of `total`
// bytes plus kSpareRoom. Fails with "the update is {} to download and {} has {} free; {} is the
// least it takes", sizes in GB with one decimal.
hm_core::Result<void> check_room(std::uint64_t total, const std::filesystem::path& root,
                                 std::uint64_t available);

// Downloads `missing` into `staging` on six threads of its own, joined before it returns.
// Each blob goes to "<digest>.part", is renamed to "<digest>" once the client has accepted it,
// and adds 1 to progress.files_done; a blob that fails leaves no ".part" behind. After the first
// failure no further blob is started; blobs under way finish and stay in staging, and one failure
// is returned (the client's, "renaming {}
// into place", or "starting the download threads").
hm_core::Result<void> download(const Reader& reader, const std::vector<Blob>& missing,
                               const std::filesystem::path& staging, Progress& progress);

// Brings every content the plan needs into the data root's staging folder as a verified blob:
// sweeps staging, checks the room (creating the data root first), sets progress to Downloading
// over what is missing, and downloads it. Fails with the first error of those steps ("creating
// {}" for the data root, the room message, the download's errors).
hm_core::Result<void> gather(const Reader& reader, const difference::Plan& plan,
                             const Release& release, const InstallLayout& layout,
                             Progress& progress);

// Removes one staging entry. An entry already gone is fine; one that cannot be removed is
// logged as "{path} {reason}, and was left in staging: {failure}" and left.
void sweep(const std::filesystem::path& path, std::string_view reason);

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

// Brings the install to `release` by `plan` on the calling thread (downloads on their own
// pool). Returns the path of the launcher content left in staging when the plan replaces the
// launcher, otherwise nullopt. check_placing comes first, so a release that cannot be placed
// fails with nothing downloaded and nothing changed. Any later failure returns at once and
// leaves everything as it stands, "pending.json" included when it was written.
hm_core::Result<std::optional<std::filesystem::path>> install(
    const Reader& reader, const Release& release, Channel channel, const difference::Plan& plan,
    const InstallLayout& layout, Progress& progress);

// Deletes each listed file (or empty folder) under `root`, in order, adding 1 to
// progress.files_done per path, and prunes the folders it leaves empty (never `root` itself). A
// file already gone counts as done. Fails with "looking at {}", "{} resolves outside {}" (a folder
// linked out of the install: nothing outside is deleted), is_inside's "resolving {}", or "removing
// {}".
hm_core::Result<void> remove_files(const std::vector<RelativePath>& remove,
                                   const std::filesystem::path& root, Progress& progress);

// Sweeps every entry of `staging` but `keep`, then removes `staging` itself when there is
// nothing to keep. Never fails: problems are warnings.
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
