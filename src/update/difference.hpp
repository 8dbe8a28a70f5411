// The difference between a release and the install on disk: which files to fetch, which to
// remove, how many are already right, and whether the launcher must be replaced.
//
// What is on disk is known one of two ways. Ordinarily the install record is trusted for every
// recorded file that is still there with its recorded size, and no content is read. With
// verification (asked for by --verify and after an apply that stopped part way) the whole data
// root is walked and every file at a release path hashed; the launcher's own places are never
// entered, and symbolic links and names no release could use are warned about and left alone.
// What the walk finds elsewhere is judged by where it is, never by its content, so it is not
// opened: a stray goes, and the game's own files stay, however they read. A release file that
// cannot be read is taken for damaged and fetched again. Pipes, sockets and devices are judged by
// their type alone and never opened (opening a pipe waits for a writer). A verifying plan also
// removes empty folders the release has no file in, and takes a file found under another spelling
// of a release path for that file when the disk does (a case-insensitive or
// normalisation-insensitive volume).
//
// The data root is also the game's working folder, where it keeps saves and settings. So what a
// verifying plan removes unasked is only what lies inside the top-level folders the release or
// the install record put files in (and a top-level entry standing where one of those folders
// goes); everything else no release names stays, and is named once in the log at info.
//
// Log target: hm_update::difference.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "update/survey.hpp"
#include "wire/digest.hpp"
#include "wire/manifest.hpp"
#include "wire/relative_path.hpp"

namespace hm_update::difference {

// What travels with the origin, as the engine names it.
using hm_wire::Digest;
using hm_wire::FileEntry;
using hm_wire::LauncherEntry;
using hm_wire::RelativePath;
using hm_wire::Release;

// The plan's view of the data root, both ordered by the bytes of the path text.
struct OnDisk {
  std::map<RelativePath, Digest> digests;  // files whose content is known
  std::set<RelativePath> present;          // files that are there at all
};

// What an apply must do. Owned by the caller.
struct Plan {
  std::optional<LauncherEntry> launcher;  // the release's launcher, when it must replace ours
  std::vector<FileEntry> fetch;           // sorted by path, then digest, then size
  std::vector<RelativePath> remove;       // ascending; after verifying, empty folders too
  std::uint64_t already_right = 0;        // release files whose content is already on disk
  std::uint64_t fetch_bytes = 0;          // bytes to download for `fetch`, each digest once

  friend bool operator==(const Plan&, const Plan&) = default;
};

// Plans bringing the install to `release`. `installed` is the install record, when there is
// one; `verify` walks the data root and hashes what lies at the release's paths instead of
// trusting the record; `running` is the digest of the launcher executable that is running;
// `surveyed`, when it holds one Found per file of `installed` in its order, is what a survey of
// the install has just seen, taken instead of sweeping the files again (a start surveys before it
// plans). Fails, before looking at anything,
// with "the release names {}, which belongs to the install and is no release's to write" for a
// release file in the launcher's own places, or with the walk's errors (a file that cannot be
// hashed is no failure: it is fetched again). Changes nothing on disk. Runs on the calling thread
// and the process-wide pool.
hm_core::Result<Plan> plan(const std::optional<Installed>& installed, const Release& release,
                           const InstallLayout& layout, bool verify, const Digest& running,
                           std::span<const Found> surveyed = {});

// A file found under the data root.
struct DiskFile {
  RelativePath path;
  std::filesystem::path native;
};

// A folder below the data root that could not be listed.
struct UnlistedFolder {
  std::optional<RelativePath> path;  // none when its name cannot be a release path
  hm_core::Error error;              // "reading {}"
};

// What a walk finds besides the regular files.
struct WalkExtras {
  std::vector<RelativePath> empty_folders;  // folders below the data root that hold nothing
  std::vector<DiskFile> special;            // pipes, sockets and devices: never to be opened
  std::vector<UnlistedFolder> unlisted;     // for the caller to judge by where they are
};

// Every regular file under the data root that a plan may consider, in no particular order, and,
// into `extras` when given, every empty folder below the data root, every special file (a pipe, a
// socket, a device), each judged by its type without being opened, and every folder below the
// data root that could not be listed (the walk goes on without it). Reserved places are passed
// over unlisted; symbolic links and entries whose names cannot be release paths are warned about
// and passed over; without `extras`, special files are passed over silently. A missing data root
// gives nothing. Fails with "reading {}" (the data root, or without `extras` any folder, that
// cannot be listed) or "looking at {}" (an entry whose type cannot be read).
hm_core::Result<std::vector<DiskFile>> walk(const InstallLayout& layout,
                                            WalkExtras* extras = nullptr);

struct HashedFile {
  RelativePath path;
  Digest digest;
};

// The digest of each file's content, in the input's order, hashed in parallel on the
// process-wide pool. The first failure found ends the whole operation with that failure
// ("opening {}" or "hashing {}").
hm_core::Result<std::vector<HashedFile>> hash_every_file(const std::vector<DiskFile>& files);

// Whether `path`'s parent folder, every symbolic link resolved, lies within `root`, also
// resolved (whole components). A path without a parent is not inside. Fails with "resolving {}"
// naming the root or the parent when either cannot be resolved (a missing one included).
hm_core::Result<bool> is_inside(const std::filesystem::path& root,
                                const std::filesystem::path& path);

}  // namespace hm_update::difference
