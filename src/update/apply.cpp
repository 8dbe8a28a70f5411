// Sections: the helpers of placing and removing, the checks before placing, placing and removing
// (`install`, which runs the download stage first, `remove_files`, `clear_staging`), settling an
// install that needed no changes.
#include "update/apply.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <execution>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/volume.hpp"
#include "update/state.hpp"

namespace hm_update::apply {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;
using hm_platform::Kind;
using hm_platform::Locked;

constexpr std::string_view kTarget = "hm_update::apply";

fs::path blob_path(const fs::path& staging, const Digest& digest) {
  return staging / digest.to_string();
}

// ---------------------------------------------------------------------------------------------
// Placing and removing: the helpers behind install and remove_files

// The folders files are placed in: each is checked to stay inside the data root once every
// link is resolved (so nothing is written outside the install through a folder replaced by a
// link; a folder not made yet is judged by its nearest existing ancestor), then made. Files come
// sorted by path, so most files go into the folder of the file before, which is not asked again.
class Folders {
 public:
  static Result<Folders> of(const fs::path& root) {
    auto resolved = files().resolve(root);
    if (!resolved) {
      return fail(std::move(resolved.error()).context(fmt::format("resolving {}", root.native())));
    }
    return Folders(root, std::move(*resolved));
  }

  // Makes ready the folder of `destination`. Fails with "{} resolves outside {}" (the
  // destination, the data root), "resolving {}" or "creating {}".
  Result<void> prepare(const fs::path& destination) {
    // Compared as text, so the common case (the folder of the file before) builds no path.
    const std::string_view text = destination.native();
    const std::size_t slash = text.rfind('/');
    const std::string_view parent =
        slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (made_any_ && parent == last_) return {};
    const fs::path folder = destination.parent_path();
    auto known = inside_.find(folder.native());
    if (known == inside_.end()) {
      const auto resolved = files().resolve_weakly(folder);
      if (!resolved) {
        return fail(
            std::move(resolved.error()).context(fmt::format("resolving {}", folder.native())));
      }
      known =
          inside_.emplace(folder.native(), is_within_as_written(*resolved, resolved_root_)).first;
    }
    if (!known->second) {
      return fail(fmt::format("{} resolves outside {}", destination.native(), root_.native()));
    }
    if (auto made = files().make_folders(folder); !made) {
      return fail(std::move(made.error()).context(fmt::format("creating {}", folder.native())));
    }
    last_.assign(parent);
    made_any_ = true;
    return {};
  }

 private:
  Folders(fs::path root, fs::path resolved)
      : root_(std::move(root)), resolved_root_(std::move(resolved)) {}

  fs::path root_;
  fs::path resolved_root_;
  std::map<std::string, bool> inside_;  // by the folder's text
  std::string last_;                    // the folder made for the file before, as text
  bool made_any_ = false;
};

// What placing and removing will meet on disk, looked at before anything changes. Each folder on
// the way to a destination is looked at once: there (a folder, or a link to one, inside the data
// root), not there (made when placing, in a folder that is), or in the way. Files
// come sorted by path, so most share the folder of the file before.
class Destinations {
 public:
  static Result<Destinations> of(const difference::Plan& plan, const fs::path& root) {
    Destinations destinations(plan, root);
    const auto status = files().status_followed(root);
    if (!status) {
      if (gone(status.error())) return destinations;  // a first install: nothing in the way
      return fail(std::move(status.error()).context(fmt::format("looking at {}", root.native())));
    }
    auto resolved = files().resolve(root);
    if (!resolved) {
      return fail(std::move(resolved.error()).context(fmt::format("resolving {}", root.native())));
    }
    destinations.resolved_root_ = std::move(*resolved);
    destinations.root_there_ = true;
    return destinations;
  }

  // Checks the place of one release file.
  Result<void> check(const FileEntry& file) {
    const std::string_view text = file.path.str();
    const std::size_t slash = text.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "" : text.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (!last_parent_ || parent != *last_parent_) {
      const fs::path destination = file.path.to_native(root_);
      auto there = folder(parent, destination);
      if (!there) return fail(std::move(there.error()));
      last_parent_.emplace(parent);
      last_folders_ = nullptr;
      in_run_ = false;
      if (*there) {
        auto inside = folders_in(parent);
        if (!inside) return fail(std::move(inside.error()));
        last_folders_ = *inside;
        auto lock = lock_of(parent);
        if (!lock) return fail(std::move(lock.error()));
        if (*lock == Locked::immutable) return cannot_put(destination.parent_path(), destination);
        runs_.push_back(Run{destination.parent_path(), *lock, {}});
        in_run_ = true;
      } else if (auto open = made_in(parent, destination); !open) {
        return open;
      }
    }
    // A file or a link there is replaced in one step; a folder only goes when the plan empties
    // it. (A folder still to be made holds nothing yet.)
    if (last_folders_ != nullptr && last_folders_->contains(name)) {
      const fs::path destination = file.path.to_native(root_);
      if (auto empty = emptied(text, destination, destination); !empty) return empty;
    }
    if (in_run_) runs_.back().files.push_back(&file);
    return {};
  }

  // Checks that no file the plan replaces is locked, nor in a folder that gives up no name: one
  // look at each, after every `check`. The looks go folder by folder on the process-wide pool
  // (a system call each is most of the checks' cost), and the first file in the plan's order
  // that is locked is the one named.
  Result<void> check_flags() {
    std::vector<std::optional<Error>> refused(runs_.size());
    std::transform(std::execution::par, runs_.begin(), runs_.end(), refused.begin(),
                   [this](const Run& run) { return first_locked(run); });
    for (auto& error : refused) {
      if (error) return fail(std::move(*error));
    }
    return {};
  }

  // Checks that a file the plan removes lies in a folder inside the data root, links resolved,
  // and that neither it nor its folder is locked.
  Result<void> check_removal(const RelativePath& path) {
    const fs::path full = path.to_native(root_);
    const auto lock = files().locked(full);
    if (!lock) {
      if (gone(lock.error())) return {};
      return fail(std::move(lock.error()).context(fmt::format("looking at {}", full.native())));
    }
    if (auto inside = usable(full.parent_path(), full); !inside) return inside;
    if (*lock != Locked::no) {
      return fail(fmt::format("{} is locked ({}), so the launcher cannot remove it", full.native(),
                              flag_name(*lock)));
    }
    const std::string_view text = path.str();
    const std::size_t slash = text.rfind('/');
    auto folder_lock = lock_of(slash == std::string_view::npos ? "" : text.substr(0, slash));
    if (!folder_lock) return fail(std::move(folder_lock.error()));
    if (*folder_lock != Locked::no) {
      return fail(fmt::format("{} is locked ({}), so the launcher cannot remove {} from it",
                              full.parent_path().native(), flag_name(*folder_lock), full.native()));
    }
    return {};
  }

  // Checks that the data root lets the install's records be written: each is written beside its
  // name and renamed over it, which a locked root or a locked record refuses.
  Result<void> check_records(const fs::path& record) {
    if (!root_there_) return {};
    auto root_lock = lock_of("");
    if (!root_lock) return fail(std::move(root_lock.error()));
    if (*root_lock != Locked::no) {
      return fail(fmt::format("{} is locked ({}), so the launcher cannot replace {} in it",
                              root_.native(), flag_name(*root_lock), record.native()));
    }
    if (auto refused = replace_refused(Locked::no, files().locked(record), record)) {
      return fail(std::move(*refused));
    }
    return {};
  }

 private:
  Destinations(const difference::Plan& plan, const fs::path& root) : root_(root) {
    for (const auto& path : plan.remove) removed_.insert(path.str());
  }

  // Files of the plan, one after the other in its order, going into one folder that is there.
  struct Run {
    fs::path folder;
    Locked lock;  // the folder's own flag
    std::vector<const FileEntry*> files;
  };

  static bool gone(const hm_core::Error& error) {
    return hm_platform::is_not_found(error) || error.system_code() == ENOTDIR;
  }

  static std::string_view flag_name(Locked lock) {
    return lock == Locked::immutable ? "immutable" : "append-only";
  }

  // The flag of the folder `relative` ("" for the data root), which is there, asked once.
  Result<Locked> lock_of(std::string_view relative) {
    if (const auto known = locks_.find(relative); known != locks_.end()) return known->second;
    const fs::path path = relative.empty() ? root_ : root_ / fs::path(relative);
    auto lock = files().locked(path);
    if (!lock) {
      return fail(std::move(lock.error()).context(fmt::format("looking at {}", path.native())));
    }
    locks_.emplace(std::string(relative), *lock);
    return *lock;
  }

  static Result<void> cannot_put(const fs::path& folder, const fs::path& destination) {
    return fail(fmt::format("{} is locked (immutable), so the launcher cannot put {} in it",
                            folder.native(), destination.native()));
  }

  // Why a destination whose own flag is `lock` (a failure when nothing is there) may not be put
  // in its folder, whose flag is `folder_lock` and is not immutable, if it may not: a locked file
  // is never replaced, and an append-only folder gives up no name (it takes new ones).
  static std::optional<Error> replace_refused(Locked folder_lock, const Result<Locked>& lock,
                                              const fs::path& destination) {
    if (!lock) {
      if (gone(lock.error())) return std::nullopt;
      return Error(lock.error()).context(fmt::format("looking at {}", destination.native()));
    }
    if (*lock != Locked::no) {
      return Error(fmt::format("{} is locked ({}), so the launcher cannot replace it",
                               destination.native(), flag_name(*lock)));
    }
    if (folder_lock == Locked::append_only) {
      return Error(
          fmt::format("{} is locked (append-only), so the launcher cannot replace {} in it",
                      destination.parent_path().native(), destination.native()));
    }
    return std::nullopt;
  }

  // The first file of `run` that may not be put in place, asked relative to its folder held
  // open (a look at one name instead of the whole path).
  std::optional<Error> first_locked(const Run& run) const {
    auto folder = files().open_folder(run.folder);
    if (!folder) {
      return std::move(folder.error()).context(fmt::format("looking at {}", run.folder.native()));
    }
    for (const FileEntry* file : run.files) {
      const std::string& text = file->path.str();
      const std::size_t slash = text.rfind('/');
      // The name is the end of the path's text, so it ends where a C string must.
      const char* name = text.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      const auto lock = files().locked_at(folder->handle(), name);
      if (!lock && gone(lock.error())) continue;  // a new name, which the folder takes
      if (lock && *lock == Locked::no && run.lock == Locked::no) continue;
      if (auto refused = replace_refused(run.lock, lock, file->path.to_native(root_))) {
        return refused;
      }
    }
    return std::nullopt;
  }

  // Whether the folders still to be made for `destination`, in the folder `relative`, may be
  // made: the nearest folder above that is there must not be immutable.
  Result<void> made_in(std::string_view relative, const fs::path& destination) {
    std::string_view above = relative;
    const auto there = [this](std::string_view folder) {
      const auto known = folders_.find(folder);
      return known != folders_.end() && known->second;
    };
    do {
      const std::size_t slash = above.rfind('/');
      above = slash == std::string_view::npos ? "" : above.substr(0, slash);
    } while (!above.empty() && !there(above));
    if (above.empty() && !root_there_) return {};
    auto lock = lock_of(above);
    if (!lock) return fail(std::move(lock.error()));
    if (*lock == Locked::immutable) {
      return cannot_put(above.empty() ? root_ : root_ / fs::path(above), destination);
    }
    return {};
  }

  // Whether the folder `relative` ("" for the data root) is there for `destination` to go into;
  // false when it will be made. Fails when something is in the way of it.
  Result<bool> folder(std::string_view relative, const fs::path& destination) {
    if (relative.empty()) return root_there_;
    if (const auto known = folders_.find(relative); known != folders_.end()) return known->second;
    const std::size_t slash = relative.rfind('/');
    auto above =
        folder(slash == std::string_view::npos ? "" : relative.substr(0, slash), destination);
    if (!above) return fail(std::move(above.error()));
    bool there = false;
    if (*above) {
      const fs::path path = root_ / fs::path(relative);
      auto status = files().status(path);
      if (status && status->kind == Kind::link) status = files().status_followed(path);
      if (!status && !gone(status.error())) {
        return fail(std::move(status.error()).context(fmt::format("looking at {}", path.native())));
      }
      if (status && status->kind == Kind::folder) {
        if (auto inside = usable(path, destination); !inside)
          return fail(std::move(inside.error()));
        there = true;
      } else if (status && !removed_.contains(relative)) {
        return fail(fmt::format(
            "{} is not a folder, yet the release puts {} inside it, and the launcher may not "
            "remove it",
            path.native(), destination.native()));
      }
    }
    folders_.emplace(std::string(relative), there);
    return there;
  }

  // The names of the folders in the folder `relative`, which is there: one listing per folder
  // instead of a look at each destination in it.
  Result<const std::set<std::string, std::less<>>*> folders_in(std::string_view relative) {
    if (const auto known = listed_.find(relative); known != listed_.end()) return &known->second;
    const fs::path path = relative.empty() ? root_ : root_ / fs::path(relative);
    auto listing = files().list(path);
    if (!listing) {
      return fail(std::move(listing.error()).context(fmt::format("reading {}", path.native())));
    }
    std::set<std::string, std::less<>> names;
    for (auto& entry : *listing) {
      if (entry.kind == Kind::folder) names.insert(std::move(entry.name));
    }
    return &listed_.emplace(std::string(relative), std::move(names)).first->second;
  }

  // Whether the folder `path`, which is there, lies inside the data root once every link is
  // resolved. `what` is named when it does not.
  Result<void> usable(const fs::path& path, const fs::path& what) {
    if (usable_.contains(path.native())) return {};
    const auto resolved = files().resolve_weakly(path);
    if (!resolved) {
      return fail(std::move(resolved.error()).context(fmt::format("resolving {}", path.native())));
    }
    if (!is_within_as_written(*resolved, resolved_root_)) {
      return fail(fmt::format("{} resolves outside {}", what.native(), root_.native()));
    }
    usable_.insert(path.native());
    return {};
  }

  // A folder standing where the release puts a file goes only when every file and every empty
  // folder in it is one the plan removes: the last removal then prunes it. `top` is that folder.
  Result<void> emptied(std::string_view relative, const fs::path& path, const fs::path& top) {
    auto listing = files().list(path);
    if (!listing) {
      return fail(std::move(listing.error()).context(fmt::format("reading {}", path.native())));
    }
    const auto in_the_way = [&](const fs::path& what) -> Result<void> {
      return fail(fmt::format(
          "{} is a folder where the release puts a file, and the launcher may not remove {} in "
          "it",
          top.native(), what.native()));
    };
    if (listing->empty() && !removed_.contains(relative)) return in_the_way(path);
    for (const auto& entry : *listing) {
      const std::string inner = fmt::format("{}/{}", relative, entry.name);
      if (entry.kind == Kind::folder) {
        if (auto deeper = emptied(inner, path / entry.name, top); !deeper) return deeper;
      } else if (!removed_.contains(inner)) {
        return in_the_way(path / entry.name);
      }
    }
    return {};
  }

  fs::path root_;
  fs::path resolved_root_;
  bool root_there_ = false;
  std::set<std::string, std::less<>> removed_;        // the plan's removals, as text
  std::map<std::string, bool, std::less<>> folders_;  // relative folder -> there
  std::set<std::string> usable_;                      // folders found inside
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>>
      listed_;                                        // folder -> its folders
  std::map<std::string, Locked, std::less<>> locks_;  // folders asked for their flag
  std::optional<std::string> last_parent_;
  const std::set<std::string, std::less<>>* last_folders_ = nullptr;  // those of last_parent_
  bool in_run_ = false;    // last_parent_ is there, and its files go into runs_.back()
  std::vector<Run> runs_;  // the files to be put in folders that are there, folder by folder
};

// Makes the staging folder a real folder. It is the launcher's own place: whatever stands there
// instead (a link to a folder elsewhere above all, whose files clearing staging would delete)
// goes.
Result<void> make_staging(const fs::path& staging) {
  const auto creating = [&](hm_core::Error error) {
    return fail(std::move(error).context(fmt::format("creating {}", staging.native())));
  };
  const auto status = files().status(staging);
  if (status && status->kind != Kind::folder) {
    if (auto removed = files().remove_file(staging); !removed) {
      return creating(std::move(removed.error()));
    }
  }
  if (auto made = files().make_folders(staging); !made) return creating(std::move(made.error()));
  return {};
}

// Gives the game its permissions 0755. Fails with "making {} runnable". A link standing there is
// someone else's: what it points to keeps its mode. A game that has them already is left as it
// is, so one the player locked is still started.
Result<void> make_runnable(const fs::path& game) {
  const auto status = files().status(game);
  if (status && status->kind == Kind::link) {
    hm_core::log::warn(kTarget,
                       "{} is a symlink, which no release puts there; its mode is left alone",
                       game.native());
    return {};
  }
  if (status && status->kind == Kind::regular && status->mode == 0755) return {};
  if (auto moded = files().set_mode(game, 0755); !moded) {
    return fail(std::move(moded.error()).context(fmt::format("making {} runnable", game.native())));
  }
  return {};
}

// Whether the game, when the plan leaves it where it is, can be made runnable after placing: a
// locked file's mode cannot be changed.
Result<void> check_runnable(const difference::Plan& plan, const RelativePath& game,
                            const fs::path& root) {
  const auto placed = std::lower_bound(
      plan.fetch.begin(), plan.fetch.end(), game.str(),
      [](const FileEntry& entry, std::string_view path) { return entry.path.str() < path; });
  if (placed != plan.fetch.end() && placed->path == game) return {};
  const fs::path path = game.to_native(root);
  const auto status = files().status(path);
  if (!status || status->kind != Kind::regular || status->mode == 0755) return {};
  const auto lock = files().locked(path);
  if (lock && *lock != Locked::no) {
    return fail(fmt::format("{} is locked ({}), so the launcher cannot make it runnable",
                            path.native(),
                            *lock == Locked::immutable ? "immutable" : "append-only"));
  }
  return {};
}

// Puts the plan's files in place, one after the other in the plan's order. A content placed once
// is moved out of staging; one the plan places more than once is moved to its first place and
// copied from there to the others; the launcher's content is always copied, as it must stay in
// staging. Work that does not depend on the file (which contents are shared, the staging path)
// is done once, so placing a file costs little more than its rename.
class Placer {
 public:
  Placer(const difference::Plan& plan, const fs::path& root, const fs::path& staging,
         std::optional<Digest> launcher_digest, Folders& folders)
      : root_(root),
        launcher_digest_(launcher_digest),
        folders_(folders),
        blob_(staging.native() + "/" + std::string(2 * Digest::kSize, '0')) {
    std::vector<Digest> digests;
    digests.reserve(plan.fetch.size());
    for (const auto& file : plan.fetch) digests.push_back(file.sha256);
    std::sort(digests.begin(), digests.end());
    for (std::size_t i = 1; i < digests.size(); ++i) {
      if (digests[i] == digests[i - 1] && (shared_.empty() || shared_.back() != digests[i])) {
        shared_.push_back(digests[i]);
      }
    }
    placed_.resize(shared_.size());
  }

  Result<void> place(const FileEntry& file) {
    const fs::path destination = file.path.to_native(root_);
    if (auto ready = folders_.prepare(destination); !ready) return fail(std::move(ready.error()));

    // Where the content was placed before, when the plan places it more than once.
    std::optional<fs::path>* earlier = nullptr;
    if (!shared_.empty()) {
      const auto at = std::lower_bound(shared_.begin(), shared_.end(), file.sha256);
      if (at != shared_.end() && *at == file.sha256) earlier = &placed_[at - shared_.begin()];
    }
    const bool placed_before = earlier != nullptr && earlier->has_value();
    const fs::path source = placed_before ? **earlier : fs::path(blob_of(file.sha256));
    if (placed_before || file.sha256 == launcher_digest_) {
      // A content placed before, or the new launcher's, which must stay in staging.
      if (auto copied = files().copy_file(source, destination); !copied) {
        return fail(
            std::move(copied.error())
                .context(fmt::format("copying {} to {}", source.native(), destination.native())));
      }
    } else {
      // Same file system: the destination is replaced in one step.
      if (auto moved = files().rename(source, destination); !moved) {
        return fail(
            std::move(moved.error())
                .context(fmt::format("moving {} to {}", source.native(), destination.native())));
      }
    }
    if (earlier != nullptr && !placed_before) *earlier = destination;
    return {};
  }

 private:
  // The blob's path in staging, written into one buffer kept from file to file.
  const std::string& blob_of(const Digest& digest) {
    digest.write_hex(blob_.data() + blob_.size() - 2 * Digest::kSize);
    return blob_;
  }

  const fs::path& root_;
  std::optional<Digest> launcher_digest_;
  Folders& folders_;
  std::string blob_;
  std::vector<Digest> shared_;                   // contents placed more than once, sorted
  std::vector<std::optional<fs::path>> placed_;  // each one's first place, once placed
};

// Removes the emptied folders from `folder` upward, stopping at the data root or at the first
// folder that cannot go.
void prune(fs::path folder, const fs::path& root) {
  while (folder != root && is_within_as_written(folder, root)) {
    if (!files().remove_folder(folder)) return;
    folder = folder.parent_path();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checks before placing

Result<void> check_placing(const difference::Plan& plan, const Release& release,
                           const fs::path& root) {
  if (plan.fetch.empty() && plan.remove.empty()) return {};

  // A path that is a file and also the folder of another cannot be placed whole. The release's
  // files are sorted by path, so what lies inside a file's path comes in one run after it.
  for (const auto& file : release.files) {
    const std::string inside = file.path.str() + "/";
    const auto at = std::lower_bound(release.files.begin(), release.files.end(), inside,
                                     [](const FileEntry& entry, const std::string& wanted) {
                                       return entry.path.str() < wanted;
                                     });
    if (at != release.files.end() && at->path.str().starts_with(inside)) {
      return fail(fmt::format("the release names {} both as a file and as the folder of {}",
                              file.path, at->path));
    }
  }

  // Names the file system would refuse, asked of the nearest folder that is there.
  fs::path existing = root;
  while (!files().status_followed(existing) && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  auto limits = hm_platform::name_limits(existing);
  if (!limits) return fail(std::move(limits.error()));
  for (const auto& file : plan.fetch) {
    const std::string_view text = file.path.str();
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      if (end - start > limits->name) {
        return fail(fmt::format(
            "the release names {}, whose name {} is longer than the {} bytes a name may have in {}",
            file.path, text.substr(start, end - start), limits->name, root.native()));
      }
      start = end + 1;
    }
    if (root.native().size() + 1 + text.size() > limits->path) {
      return fail(fmt::format("{} is longer than the {} bytes a path may have",
                              file.path.to_native(root).native(), limits->path));
    }
  }

  auto destinations = Destinations::of(plan, root);
  if (!destinations) return fail(std::move(destinations.error()));
  for (const auto& file : plan.fetch) {
    if (auto checked = destinations->check(file); !checked) return checked;
  }
  if (auto checked = destinations->check_flags(); !checked) return checked;
  for (const auto& path : plan.remove) {
    if (auto checked = destinations->check_removal(path); !checked) return checked;
  }
  if (auto recorded = destinations->check_records(InstallLayout{.root = root}.install_record());
      !recorded) {
    return recorded;
  }
  return check_runnable(plan, release.game, root);
}

// ---------------------------------------------------------------------------------------------
// Placing and removing

Result<std::optional<fs::path>> install(const download::BlobSource& source, const Release& release,
                                        Channel channel, const difference::Plan& plan,
                                        const InstallLayout& layout, Progress& progress) {
  const fs::path& root = layout.root;
  const fs::path staging = layout.staging();
  // What can be known before the first change is known before the first download: a release
  // that cannot be placed leaves the install as it was.
  if (auto placeable = check_placing(plan, release, root); !placeable) {
    return fail(std::move(placeable.error()));
  }
  if (auto made = make_staging(staging); !made) return fail(std::move(made.error()));

  if (auto gathered = download::gather(source, plan, release, layout, progress); !gathered) {
    return fail(std::move(gathered.error()));
  }

  const bool changes = !plan.fetch.empty() || !plan.remove.empty();
  if (changes) {
    if (auto marked = Pending::write(release.version, layout); !marked) {
      return fail(std::move(marked.error()));
    }
  }

  progress.begin(Phase::Applying, plan.fetch.size() + plan.remove.size(), 0);

  // Removal comes first: a file that becomes a folder (or the reverse), or a name whose case
  // alone changes on a case-insensitive disk, is otherwise in the way of (or is) its replacement.
  if (auto removed = remove_files(plan.remove, root, progress); !removed) {
    return fail(std::move(removed.error()));
  }

  std::optional<Digest> launcher_digest;
  if (plan.launcher) launcher_digest = download::launcher_content(release).digest;
  if (!plan.fetch.empty()) {
    auto folders = Folders::of(root);
    if (!folders) return fail(std::move(folders.error()));
    Placer placer(plan, root, staging, launcher_digest, *folders);
    for (const auto& file : plan.fetch) {
      if (auto done = placer.place(file); !done) return fail(std::move(done.error()));
      progress.files_done.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Also when the game itself was already right: an earlier apply may have stopped before
  // making it runnable.
  if (auto runnable = make_runnable(release.game.to_native(root)); !runnable) {
    return fail(std::move(runnable.error()));
  }

  if (auto recorded = Installed::write(Installed::of(release, channel), layout); !recorded) {
    return fail(std::move(recorded.error()));
  }
  if (changes) {
    if (auto cleared = Pending::clear(layout); !cleared) return fail(std::move(cleared.error()));
  }

  std::optional<fs::path> keep;
  if (launcher_digest) keep = blob_path(staging, *launcher_digest);
  clear_staging(staging, keep);
  return keep;
}

Result<void> remove_files(const std::vector<RelativePath>& remove, const fs::path& root,
                          Progress& progress) {
  for (const auto& relative : remove) {
    const fs::path path = relative.to_native(root);
    const auto status = files().status(path);
    // Gone already, or under something that is no folder (so nothing can be there).
    if (!status &&
        (hm_platform::is_not_found(status.error()) || status.error().system_code() == ENOTDIR)) {
      progress.files_done.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!status) {
      return fail(std::move(status.error()).context(fmt::format("looking at {}", path.native())));
    }

    auto inside = difference::is_inside(root, path);
    if (!inside) return fail(std::move(inside.error()));
    if (!*inside) return fail(fmt::format("{} resolves outside {}", path.native(), root.native()));

    if (auto removed = files().remove(path); !removed) {
      return fail(std::move(removed.error()).context(fmt::format("removing {}", path.native())));
    }
    prune(path.parent_path(), root);
    progress.files_done.fetch_add(1, std::memory_order_relaxed);
  }
  return {};
}

void clear_staging(const fs::path& staging, const std::optional<fs::path>& keep) {
  auto listing = files().list(staging);
  if (!listing) {
    hm_core::log::warn(kTarget, "{} was not cleared: {}", staging.native(),
                       listing.error().to_string());
    return;
  }
  for (const auto& entry : *listing) {
    const fs::path path = staging / entry.name;
    if (keep && path == *keep) continue;
    download::sweep(path, "is a blob this update has finished with");
  }
  if (!keep) {
    if (!files().remove(staging))
      hm_core::log::warn(kTarget, "{} was left behind", staging.native());
  }
}

// ---------------------------------------------------------------------------------------------
// Settling an install that needed no changes

Result<void> settle(const Release& release, Channel channel, const InstallLayout& layout) {
  if (auto runnable = make_runnable(release.game.to_native(layout.root)); !runnable) {
    return fail(std::move(runnable.error()));
  }
  if (auto recorded = Installed::write(Installed::of(release, channel), layout); !recorded) {
    return fail(std::move(recorded.error()));
  }
  if (auto cleared = Pending::clear(layout); !cleared) return fail(std::move(cleared.error()));

  // An apply stopped before it placed anything may have left this release's blobs in staging,
  // which a verifying plan that finds every file right (names the disk takes for the release's,
  // or a content already there) never consumes. The launcher's content stays: the self-update
  // that may follow takes it from there.
  const fs::path staging = layout.staging();
  std::optional<fs::path> keep = blob_path(staging, download::launcher_content(release).digest);
  if (auto status = files().status(*keep); !status || status->kind != Kind::regular) keep.reset();
  if (files().status(staging)) clear_staging(staging, keep);
  return {};
}

}  // namespace hm_update::apply
