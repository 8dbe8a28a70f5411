#include "update/difference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <execution>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "wire/name_fold.hpp"

namespace hm_update::difference {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;
using hm_platform::is_not_found;

constexpr std::string_view kTarget = "hm_update::difference";

// Sums that a hostile manifest could push past 64 bits stop at the top instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

OnDisk recorded_on_disk(const Installed& record, const InstallLayout& layout,
                        std::span<const Found> found) {
  std::vector<Found> swept;
  if (found.size() != record.files.size()) {
    swept = Installed::sweep(record, layout);
    found = swept;
  }
  OnDisk disk;
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& file = record.files[i];
    // A record edited by hand must not get the launcher's own files removed.
    if (layout.owns(file.path)) continue;
    if (found[i].present) disk.present.insert(file.path);
    if (found[i].right_size) disk.digests.insert_or_assign(file.path, file.sha256);
  }
  return disk;
}

// The release's files are sorted by path, each path once (Release::check).
std::vector<FileEntry>::const_iterator first_at_or_after(const Release& release,
                                                         std::string_view text) {
  return std::lower_bound(
      release.files.begin(), release.files.end(), text,
      [](const FileEntry& file, std::string_view wanted) { return file.path.str() < wanted; });
}

bool names(const Release& release, const RelativePath& path) {
  const auto at = first_at_or_after(release, path.str());
  return at != release.files.end() && at->path == path;
}

// Whether some release file lies inside the folder `path`.
bool needs_folder(const Release& release, const RelativePath& path) {
  const std::string prefix = path.str() + "/";
  const auto at = first_at_or_after(release, prefix);
  return at != release.files.end() && at->path.str().starts_with(prefix);
}

// What a verifying walk found at one path: where it is, and whether it is a regular file (the
// only kind ever opened).
struct Seen {
  fs::path native;
  bool regular = true;
};
using SeenFiles = std::map<RelativePath, Seen>;

// On a case-insensitive or normalisation-insensitive disk, a file found as "Levels.pak" may be the
// release's "levels.pak" under the spelling it was first made with. It is taken for the release's
// file when the walk did not find the release's spelling itself and yet that spelling opens a
// regular file: then both names are one entry. On a disk that tells them apart the release's
// spelling does not open, and the other file stays a stray.
void match_other_spellings(const Release& release, SeenFiles& seen, const InstallLayout& layout) {
  std::vector<RelativePath> unnamed;
  for (const auto& [path, what] : seen) {
    if (what.regular && !names(release, path)) unnamed.push_back(path);
  }
  if (unnamed.empty()) return;
  std::map<std::string, const RelativePath*> by_folded;
  for (const auto& file : release.files)
    by_folded.emplace(hm_wire::fold_name(file.path.str()), &file.path);
  for (const auto& path : unnamed) {
    const auto other = by_folded.find(hm_wire::fold_name(path.str()));
    if (other == by_folded.end() || seen.contains(*other->second)) continue;
    const auto status = hm_platform::files().status_followed(other->second->to_native(layout.root));
    if (!status || status->kind != hm_platform::Kind::regular) continue;
    auto found = seen.extract(path);
    found.key() = *other->second;
    seen.insert(std::move(found));
    by_folded.erase(other);  // one entry can stand for one release file only
  }
}

// Each file's digest, or why it could not be had, in the input's order, hashed in parallel on
// the process-wide pool. With `stop_at_failure`, once one file has failed the files not yet
// started are not read at all, and their places stay empty.
std::vector<std::optional<Result<Digest>>> digests_of(const std::vector<DiskFile>& files,
                                                      bool stop_at_failure) {
  std::atomic<bool> failed{false};
  std::vector<std::optional<Result<Digest>>> digests(files.size());
  std::transform(std::execution::par, files.begin(), files.end(), digests.begin(),
                 [&](const DiskFile& file) -> std::optional<Result<Digest>> {
                   if (stop_at_failure && failed.load(std::memory_order_relaxed)) {
                     return std::nullopt;
                   }
                   auto digest = Digest::of_file(file.native);
                   if (!digest) failed.store(true, std::memory_order_relaxed);
                   return digest;
                 });
  return digests;
}

// What a verifying plan may take away: a path the record names, anything inside a folder at the
// top of the data root that the release or the record put files in, and a top-level entry
// standing where one of those folders goes. Folders are compared folded, as the disk may compare
// names. The rest of the data root is the game's working folder, where it keeps saves and
// settings beside its files.
class Removable {
 public:
  Removable(const Release& release, const std::optional<Installed>& installed) {
    const auto add = [&](const RelativePath& path) {
      const std::string_view text = path.str();
      const auto slash = text.find('/');
      if (slash != std::string_view::npos)
        folders_.insert(hm_wire::fold_name(text.substr(0, slash)));
    };
    for (const auto& file : release.files) add(file.path);
    if (installed) {
      for (const auto& file : installed->files) {
        add(file.path);
        recorded_.insert(file.path.str());
      }
    }
  }

  bool allows(const RelativePath& path) const {
    if (recorded_.contains(path.str())) return true;
    const std::string_view text = path.str();
    return folders_.contains(hm_wire::fold_name(text.substr(0, text.find('/'))));
  }

 private:
  std::set<std::string> folders_;
  std::set<std::string_view> recorded_;  // the record's own texts, which outlive this
};

// The data root as a verifying plan sees it. Only what lies at a release path is judged by its
// content: anything else goes or stays by where it is, so it is never opened (a save the player
// cannot read, or a pipe, would otherwise stop every run). A release file that cannot be read is
// not known to be right, so it is fetched again; putting it in place renames over it, which
// needs no reading. A folder that cannot be listed fails the plan only where it may hold
// something the plan would take away; among the game's own files it is left alone.
Result<OnDisk> verified_on_disk(const Release& release, const Removable& removable,
                                const InstallLayout& layout,
                                std::vector<RelativePath>& empty_folders) {
  WalkExtras extras;
  auto walked = walk(layout, &extras);
  if (!walked) return fail(std::move(walked.error()));
  for (auto& folder : extras.unlisted) {
    // One whose name no release path could have holds nothing a release path could name either.
    if (folder.path && removable.allows(*folder.path)) return fail(std::move(folder.error));
    hm_core::log::warn(kTarget, "{}; it is left alone", folder.error.to_string());
  }
  empty_folders = std::move(extras.empty_folders);
  SeenFiles seen;
  for (auto& file : *walked) seen.emplace(std::move(file.path), Seen{std::move(file.native)});
  for (auto& file : extras.special) {
    seen.emplace(std::move(file.path), Seen{std::move(file.native), false});
  }
  match_other_spellings(release, seen, layout);

  OnDisk disk;
  std::vector<DiskFile> judged;
  for (const auto& [path, what] : seen) {
    disk.present.insert(path);
    if (what.regular && names(release, path)) judged.push_back(DiskFile{path, what.native});
  }
  auto digests = digests_of(judged, false);
  for (std::size_t i = 0; i < judged.size(); ++i) {
    auto& digest = *digests[i];
    if (digest) {
      disk.digests.emplace(std::move(judged[i].path), *digest);
    } else {
      hm_core::log::warn(kTarget, "{}; it is fetched again", digest.error().to_string());
    }
  }
  return disk;
}

// "a, b, c" of the first eight paths, and how many more there are.
std::string some_of(const std::vector<RelativePath>& paths) {
  constexpr std::size_t kShown = 8;
  std::string shown;
  for (std::size_t i = 0; i < std::min(paths.size(), kShown); ++i) {
    if (i > 0) shown += ", ";
    shown += paths[i].str();
  }
  if (paths.size() <= kShown) return shown;
  return fmt::format("{}, and {} more", shown, paths.size() - kShown);
}

}  // namespace

Result<Plan> plan(const std::optional<Installed>& installed, const Release& release,
                  const InstallLayout& layout, bool verify, const Digest& running,
                  std::span<const Found> surveyed) {
  for (const auto& file : release.files) {
    if (layout.owns(file.path)) {
      return fail(fmt::format(
          "the release names {}, which belongs to the install and is no release's to write",
          file.path));
    }
  }

  const Removable removable(release, installed);
  OnDisk disk;
  std::vector<RelativePath> empty_folders;
  if (verify) {
    auto verified = verified_on_disk(release, removable, layout, empty_folders);
    if (!verified) return fail(std::move(verified.error()));
    disk = std::move(*verified);
  } else if (installed) {
    disk = recorded_on_disk(*installed, layout, surveyed);
  }

  Plan result;
  for (const auto& file : release.files) {
    const auto known = disk.digests.find(file.path);
    if (known != disk.digests.end() && known->second == file.sha256) {
      ++result.already_right;
    } else {
      result.fetch.push_back(file);
    }
  }
  std::stable_sort(result.fetch.begin(), result.fetch.end());

  for (const auto& path : disk.present) {
    if (!names(release, path)) result.remove.push_back(path);
  }
  // Empty folders the release has no file in go too: left by an apply stopped while pruning, or
  // standing where the release now wants a file.
  bool folders_added = false;
  for (auto& folder : empty_folders) {
    if (needs_folder(release, folder)) continue;
    result.remove.push_back(std::move(folder));
    folders_added = true;
  }
  if (folders_added) std::sort(result.remove.begin(), result.remove.end());
  if (verify && !result.remove.empty()) {
    std::vector<RelativePath> left;
    std::erase_if(result.remove, [&](const RelativePath& path) {
      if (removable.allows(path)) return false;
      left.push_back(path);
      return true;
    });
    if (!left.empty()) {
      hm_core::log::info(kTarget, "leaving alone what no release uses: {}", some_of(left));
    }
  }

  std::set<Digest> seen;
  for (const auto& file : result.fetch) {
    if (seen.insert(file.sha256).second) {
      result.fetch_bytes = saturating_add(result.fetch_bytes, file.size);
    }
  }

  if (release.launcher.sha256 != running) result.launcher = release.launcher;
  return result;
}

Result<std::vector<DiskFile>> walk(const InstallLayout& layout, WalkExtras* extras) {
  const auto reserved = layout.reserved();
  std::vector<DiskFile> found;
  std::vector<fs::path> folders{layout.root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();

    auto entries = files().list(folder);
    if (!entries) {
      if (is_not_found(entries.error()) && folder == layout.root) return found;
      auto error = std::move(entries.error()).context(fmt::format("reading {}", folder.native()));
      if (extras == nullptr || folder == layout.root) return fail(std::move(error));
      auto relative = RelativePath::from_native(layout.root, folder);
      extras->unlisted.push_back(UnlistedFolder{
          relative ? std::optional(std::move(*relative)) : std::nullopt, std::move(error)});
      continue;
    }
    // Sorted, so that what the walk finds comes in one order whatever the disk lists first.
    std::ranges::sort(*entries, {}, &hm_platform::FolderEntry::name);
    const bool listed_any = !entries->empty();
    for (const auto& entry : *entries) {
      const fs::path path = folder / entry.name;
      const bool launchers_own = std::any_of(reserved.begin(), reserved.end(),
                                             [&](const fs::path& r) { return r == path; });
      if (launchers_own) continue;
      hm_platform::Kind kind = entry.kind;
      if (kind == hm_platform::Kind::other) {
        // A listing may not say what an entry is: its own status does.
        auto status = files().status(path);
        if (!status) {
          return fail(
              std::move(status.error()).context(fmt::format("looking at {}", path.native())));
        }
        kind = status->kind;
      }
      switch (kind) {
        case hm_platform::Kind::folder:
          folders.push_back(path);
          break;
        case hm_platform::Kind::regular:
        case hm_platform::Kind::other: {
          // Sockets, pipes and devices: nothing a release could name, yet one may stand where a
          // release's file or folder goes. Their type is all that is ever asked of them.
          const bool special = kind == hm_platform::Kind::other;
          if (special && extras == nullptr) break;
          auto relative = RelativePath::from_native(layout.root, path);
          if (!relative) {
            hm_core::log::warn(kTarget, "{}; it is left alone", relative.error().to_string());
          } else if (special) {
            extras->special.push_back(DiskFile{std::move(*relative), path});
          } else {
            found.push_back(DiskFile{std::move(*relative), path});
          }
          break;
        }
        case hm_platform::Kind::link:
          hm_core::log::warn(kTarget,
                             "{} is a symlink, which no release puts there; it is left alone",
                             path.native());
          break;
      }
    }
    if (!listed_any && extras != nullptr && folder != layout.root) {
      auto relative = RelativePath::from_native(layout.root, folder);
      if (relative) extras->empty_folders.push_back(std::move(*relative));
    }
  }
  return found;
}

Result<std::vector<HashedFile>> hash_every_file(const std::vector<DiskFile>& files) {
  auto digests = digests_of(files, true);
  for (auto& digest : digests) {
    if (digest && !*digest) return fail(std::move(digest->error()));
  }
  std::vector<HashedFile> hashed;
  hashed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    hashed.push_back(HashedFile{files[i].path, **digests[i]});
  }
  return hashed;
}

Result<bool> is_inside(const fs::path& root, const fs::path& path) {
  const auto resolved_root = files().resolve(root);
  if (!resolved_root) {
    return fail(
        std::move(resolved_root.error()).context(fmt::format("resolving {}", root.native())));
  }
  if (!path.has_relative_path()) return false;
  const fs::path parent = path.parent_path();
  if (parent.empty()) return false;
  const auto resolved_parent = files().resolve(parent);
  if (!resolved_parent) {
    return fail(
        std::move(resolved_parent.error()).context(fmt::format("resolving {}", parent.native())));
  }
  return is_within_as_written(*resolved_parent, *resolved_root);
}

}  // namespace hm_update::difference
