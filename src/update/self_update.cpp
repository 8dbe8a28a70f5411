// Sections: removing and putting back (what an update itself leaves, its scratch folder, a
// bundle moved aside); checking the new bundle (where its links lead, its launcher a file of its
// own, how much it may unpack to, the keys it trusts); unpacking and swapping the bundle in; the
// calls the update run makes (installing, relaunching); what an earlier update left, removed at
// every start; the steps of a replacement, one at a time.
#include "update/self_update.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/quoted.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "update/free_space.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys.hpp"

namespace hm_update::self_update {
namespace {

using hm_wire::Digest;
using hm_wire::PublicKey;
using hm_wire::read_launcher_keys;

namespace fs = std::filesystem;
using hm_core::fail;
using hm_platform::files;

constexpr std::string_view kTarget = "hm_update::self_update";
constexpr std::string_view kScratchPrefix = ".hollowmere-update-";

// What a bootstrap may unpack to: its bundle is the launcher and a little beside it, so a few
// times the launcher's size, and never less than the floor, which any honest bundle fits in.
constexpr std::uint64_t kBundleFactor = 16;
constexpr std::uint64_t kBundleFloor = std::uint64_t{64} << 20;

// More links in a row than any system follows: a name that needs more leads nowhere.
constexpr int kMostLinks = 40;

// ---------------------------------------------------------------------------------------------
// Removing and putting back

// Removes `path` and everything in it, read-only folders opened up first: a bundle may ship a
// read-only folder, whose entries a user who is not root could not take away otherwise. Only for
// what an update itself left, never the game's files.
hm_core::Result<void> remove_opened_up(const fs::path& path) {
  if (auto removed = files().remove_tree(path, true); !removed)
    return fail(std::move(removed.error()));
  return {};
}

// Owns the scratch folder an update unpacks into, and takes it away on every way out.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(fs::path path) : path_(std::move(path)) {}
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    if (auto removed = remove_opened_up(path_); !removed) {
      hm_core::log::warn(kTarget, "{} was left behind by an update: {}", path_.string(),
                         removed.error().to_string());
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Undoes a move aside whose replacement could not follow it: `aside` goes back to `current`.
// Only a failure to do so is an error; the caller reports why the replacement failed.
hm_core::Result<void> put_back(const fs::path& aside, const fs::path& current) {
  if (auto back = files().rename(aside, current); !back) {
    return fail(
        std::move(back.error())
            .context(fmt::format("putting {} back after the new one could not be moved into place",
                                 aside.string())));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Checking the new bundle

// The "/"-separated parts of a link's target, "." and empty ones left out.
std::deque<std::string> parts_of(std::string_view text) {
  std::deque<std::string> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = std::min(text.find('/', begin), text.size());
    const std::string_view part = text.substr(begin, end - begin);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    begin = end + 1;
  }
  return parts;
}

fs::path joined(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path path = base;
  for (const auto& part : parts) path /= part;
  return path;
}

std::string entry_name(const fs::path& name, const std::vector<std::string>& parts) {
  std::string text = name.string();
  for (const auto& part : parts) text += "/" + part;
  return text;
}

enum class Leads { inside, outside, nowhere };

// Where the link in the bundle's folder `at` (parts below the bundle) with `target` leads once
// followed as the system would, through any further links it meets, the bundle alone counted as
// inside. A name that is missing is taken by its spelling: it leads nowhere the system can open,
// and "outside" only when its spelling climbs out.
hm_core::Result<Leads> follow(const fs::path& bundle, std::vector<std::string> at,
                              std::string_view target) {
  if (target.empty() || target.starts_with('/')) return Leads::outside;
  std::deque<std::string> pending = parts_of(target);
  int links = 1;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (at.empty()) return Leads::outside;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    auto found = files().status(joined(bundle, at));
    if (!found || found->kind != hm_platform::Kind::link) continue;
    if (++links > kMostLinks) return Leads::nowhere;
    auto next = files().read_link(joined(bundle, at));
    if (!next) return fail(std::move(next.error()));
    at.pop_back();
    const std::string text = next->string();
    if (text.empty() || text.starts_with('/')) return Leads::outside;
    auto more = parts_of(text);
    pending.insert(pending.begin(), more.begin(), more.end());
  }
  return Leads::inside;
}

// Every link in the folder `at` of the new bundle, and in the folders below, must lead inside
// the bundle: once the scratch folder is gone, a link out of the bundle would lead nowhere.
hm_core::Result<void> check_links(const fs::path& archive, const fs::path& bundle,
                                  const fs::path& name, std::vector<std::string>& at) {
  const fs::path folder = joined(bundle, at);
  auto entries = files().list(folder);
  if (!entries) {
    return fail(std::move(entries.error()).context(fmt::format("reading {}", folder.string())));
  }
  std::ranges::sort(*entries, {}, &hm_platform::FolderEntry::name);
  for (const auto& entry : *entries) {
    at.push_back(entry.name);
    if (entry.kind == hm_platform::Kind::folder) {
      if (auto checked = check_links(archive, bundle, name, at); !checked) return checked;
    } else if (entry.kind == hm_platform::Kind::link) {
      auto target = files().read_link(joined(bundle, at));
      if (!target) {
        return fail(std::move(target.error())
                        .context(fmt::format("reading {}", joined(bundle, at).string())));
      }
      std::vector<std::string> from(at.begin(), at.end() - 1);
      auto leads = follow(bundle, std::move(from), target->string());
      if (!leads) return fail(std::move(leads.error()));
      if (*leads != Leads::inside) {
        return fail(fmt::format("{} holds {}, a symbolic link to {} that leads {}",
                                archive.string(), hm_core::quoted(entry_name(name, at)),
                                hm_core::quoted(target->string()),
                                *leads == Leads::outside ? "out of " + name.string() : "nowhere"));
      }
    }
    at.pop_back();
  }
  return {};
}

// The new bundle must hold its launcher as a file of its own, reached without following a link:
// a launcher behind a link is not the bundle's to keep.
hm_core::Result<void> check_launcher_is_a_file(const fs::path& archive, const fs::path& bundle,
                                               const fs::path& name, const fs::path& inside) {
  std::vector<std::string> at;
  std::vector<std::string> whole;
  for (const auto& part : inside) whole.push_back(part.string());
  for (const auto& part : whole) {
    at.push_back(part);
    auto found = files().status(joined(bundle, at));
    if (!found) return {};  // hashing it says what is missing
    if (found->kind != hm_platform::Kind::link) continue;
    if (at.size() == whole.size()) {
      return fail(fmt::format(
          "{} holds {} as a symbolic link, and the launcher must be a file in the bundle itself",
          archive.string(), hm_core::quoted(entry_name(name, whole))));
    }
    return fail(fmt::format(
        "{} reaches {} through the symbolic link {}, and the launcher must be a file in the "
        "bundle itself",
        archive.string(), hm_core::quoted(entry_name(name, whole)),
        hm_core::quoted(entry_name(name, at))));
  }
  return {};
}

// How much the bootstrap of `release` may unpack to, and how much room there is for it.
hm_core::Result<hm_platform::UnpackLimits> limits_for(const Release& release,
                                                      const fs::path& scratch) {
  hm_platform::UnpackLimits limits;
  const std::uint64_t size = release.launcher.size;
  limits.total_bytes =
      std::max(kBundleFloor, size > UINT64_MAX / kBundleFactor ? UINT64_MAX : size * kBundleFactor);
  auto room = free_space(scratch);
  if (!room) return fail(std::move(room.error()));
  limits.room = *room;
  return limits;
}

// Fails unless the launcher at `executable`, staged from `staged`, trusts one of the keys in
// `trusted`; a launcher that trusts none would take releases this one refuses.
hm_core::Result<void> check_trusts_a_key(const fs::path& executable, const fs::path& staged,
                                         const Trust& trusted) {
  if (trusted.empty()) return {};
  auto keys = read_launcher_keys(executable);
  if (!keys) {
    return fail(std::move(keys.error())
                    .context(fmt::format("reading the keys the new launcher from {} trusts",
                                         staged.string())));
  }
  for (const PublicKey& key : keys->keys()) {
    if (std::ranges::find(trusted.keys(), key) != trusted.keys().end()) return {};
  }
  return fail(fmt::format(
      "the new launcher from {} trusts none of this launcher's keys ({}): {}", staged.string(),
      trusted.ids(),
      keys->empty() ? "it trusts no key" : fmt::format("it trusts only the keys {}", keys->ids())));
}

// ---------------------------------------------------------------------------------------------
// Unpacking and swapping in

hm_core::Result<void> install_bundle(const InstallLayout& layout, const fs::path& bundle,
                                     const Release& release, const fs::path& archive,
                                     const Trust& trusted) {
  const fs::path parent = bundle.parent_path();
  if (parent.empty()) {
    return fail(fmt::format("{} is not in an applications directory", bundle.string()));
  }
  const fs::path scratch_path =
      parent / fmt::format(".hollowmere-update-{}", hm_platform::process_id());
  (void)files().remove_tree(scratch_path);
  if (auto made = files().make_folders(scratch_path); !made) {
    return fail(std::move(made.error()).context(fmt::format("creating {}", scratch_path.string())));
  }
  const ScratchDirectory scratch(scratch_path);

  auto limits = limits_for(release, scratch.path());
  if (!limits) return fail(std::move(limits.error()));
  if (auto unpacked = hm_platform::unpack_zip(archive, scratch.path(), *limits); !unpacked) {
    return unpacked;
  }

  const fs::path name = bundle.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(fmt::format("{} names no bundle", bundle.string()));
  }
  const fs::path new_bundle = scratch.path() / name;
  // Not followed: a link of that name could point anywhere.
  auto found = files().status(new_bundle);
  if (!found || found->kind != hm_platform::Kind::folder) {
    return fail(fmt::format("{} holds no {}, so it is not this application's bootstrap",
                            archive.string(), name.string()));
  }

  if (!is_within_as_written(layout.executable, bundle) || layout.executable == bundle) {
    return fail(fmt::format("{} is not inside {}", layout.executable.string(), bundle.string()));
  }
  const fs::path inside = layout.executable.lexically_relative(bundle);
  if (auto alone = check_launcher_is_a_file(archive, new_bundle, name, inside); !alone) {
    return alone;
  }
  std::vector<std::string> top;
  if (auto linked = check_links(archive, new_bundle, name, top); !linked) return linked;
  auto digest = Digest::of_file(new_bundle / inside);
  if (!digest) {
    return fail(std::move(digest.error())
                    .context(fmt::format("{} holds no {}", archive.string(), inside.string())));
  }
  if (*digest != release.launcher.sha256) {
    return fail(fmt::format("{} holds a launcher hashing to {}, and the {} release {} names {}",
                            archive.string(), digest->to_string(),
                            hm_core::to_string(release.platform), release.version.to_string(),
                            release.launcher.sha256.to_string()));
  }
  if (auto trusts = check_trusts_a_key(new_bundle / inside, archive, trusted); !trusts) {
    return trusts;
  }

  const fs::path superseded = with_old_suffix(bundle);
  remove_superseded(superseded);
  auto exchanged = files().exchange(new_bundle, bundle);
  if (exchanged) {
    // The old bundle now sits where the new one was unpacked.
    if (auto moved = files().rename(new_bundle, superseded); !moved) {
      hm_core::log::warn(kTarget, "the old bundle could not be moved from {} to {}: {}",
                         new_bundle.string(), superseded.string(), moved.error().to_string());
    }
    return {};
  }
  if (hm_platform::is_not_found(exchanged.error())) {
    return replace_in_two_steps(bundle, superseded, new_bundle, bundle);
  }
  if (hm_platform::is_unsupported(exchanged.error())) {
    hm_core::log::warn(kTarget,
                       "{} could not be exchanged with the new bundle in one step ({}), so it is "
                       "replaced by two renames, between which nothing is at its name",
                       bundle.string(), exchanged.error().to_string());
    return replace_in_two_steps(bundle, superseded, new_bundle, bundle);
  }
  return fail(
      std::move(exchanged.error())
          .context(fmt::format("exchanging {} with {}", bundle.string(), new_bundle.string())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Installing and relaunching

fs::path with_old_suffix(const fs::path& path) {
  fs::path old = path;
  old += ".old";
  return old;
}

fs::path superseded_path(const InstallLayout& layout) {
  return with_old_suffix(layout.application());
}

hm_core::Result<void> install_launcher(const InstallLayout& layout, const Release& release,
                                       const fs::path& staged, const Trust& trusted) {
  if (layout.bundle) return install_bundle(layout, *layout.bundle, release, staged, trusted);
  if (auto trusts = check_trusts_a_key(staged, staged, trusted); !trusts) return trusts;
  return replace_running_executable(layout.executable, staged);
}

hm_core::Result<void> relaunch(const InstallLayout& layout,
                               std::span<const std::string> arguments) {
  hm_platform::Spawn spawn;
  spawn.program = layout.executable;
  spawn.arguments.assign(arguments.begin(), arguments.end());
  spawn.detached = true;
  if (auto started = hm_platform::start(spawn); !started) {
    return fail(std::move(started.error())
                    .context(fmt::format("starting {}", layout.application().string())));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// What an earlier update left

void sweep_old_launcher(const InstallLayout& layout) {
  const fs::path application = layout.application();
  const fs::path superseded = superseded_path(layout);
  auto here = files().status(application);
  if (!here && hm_platform::is_not_found(here.error()) && files().status(superseded)) {
    // A replacement stopped between its two renames: the old launcher is the only one there is.
    if (auto back = files().rename(superseded, application); !back) {
      hm_core::log::warn(kTarget, "nothing is at {}, and {} could not be put back there: {}",
                         application.string(), superseded.string(), back.error().to_string());
    } else {
      hm_core::log::warn(kTarget,
                         "nothing was at {}, as an update stopped halfway had left it, so the "
                         "launcher at {} is put back there",
                         application.string(), superseded.string());
    }
    return;
  }
  remove_superseded(superseded);
}

void sweep_scratch_folders(const InstallLayout& layout, ScratchFolders which) {
  if (!layout.bundle) return;  // without a bundle nothing is unpacked
  const fs::path parent = layout.bundle->parent_path();
  if (parent.empty()) return;
  // A folder that cannot be listed holds nothing this start could take away either.
  auto entries = files().list(parent);
  if (!entries) return;
  const int own = hm_platform::process_id();
  for (const auto& entry : *entries) {
    const std::string_view name = entry.name;
    if (!name.starts_with(kScratchPrefix)) continue;
    const std::string_view digits = name.substr(kScratchPrefix.size());
    int pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Only names this launcher makes: a process id in plain digits.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.starts_with('0') ||
        pid <= 0) {
      continue;
    }
    if (pid == own) continue;
    if (which == ScratchFolders::of_ended_processes && !hm_platform::process_has_ended(pid)) {
      continue;
    }
    const fs::path path = parent / entry.name;
    if (auto removed = remove_opened_up(path); !removed) {
      hm_core::log::warn(kTarget, "{} was left behind by an update: {}", path.string(),
                         removed.error().to_string());
    } else {
      hm_core::log::info(kTarget,
                         "{} was left behind by an update that did not finish, and is "
                         "removed",
                         path.string());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The steps of a replacement

void remove_superseded(const fs::path& path) {
  // Looked at before anything is removed: on a read-only volume, or under a parent that is a
  // file, removing a name that is not there fails with a reason of its own ("Read-only file
  // system", "Not a directory"), and nothing there is no leftover.
  auto status = files().status(path);
  if (!status &&
      (hm_platform::is_not_found(status.error()) || hm_platform::is_not_a_folder(status.error()))) {
    return;
  }
  // A link (to a folder too) goes alone, never what it points to.
  const auto removed = remove_opened_up(path);
  if (!removed && !hm_platform::is_not_found(removed.error())) {
    hm_core::log::warn(kTarget, "{} is left over from an update: {}", path.string(),
                       removed.error().to_string());
  }
}

hm_core::Result<bool> move_aside(const fs::path& current, const fs::path& aside) {
  auto moved = files().rename(current, aside);
  if (moved) return true;
  if (hm_platform::is_not_found(moved.error())) return false;
  return fail(std::move(moved.error()).context(fmt::format("moving {} aside", current.string())));
}

hm_core::Result<void> replace_in_two_steps(const fs::path& current, const fs::path& aside,
                                           const fs::path& replacement, const fs::path& target) {
  auto moved = move_aside(current, aside);
  if (!moved) return fail(std::move(moved.error()));
  auto placed = files().rename(replacement, target);
  if (placed) return {};
  if (*moved) {
    if (auto back = put_back(aside, current); !back) return back;
  }
  return fail(
      std::move(placed.error()).context(fmt::format("moving {} into place", replacement.string())));
}

hm_core::Result<void> replace_running_executable(const fs::path& executable,
                                                 const fs::path& replacement) {
  const fs::path old = with_old_suffix(executable);
  remove_superseded(old);
  if (const fs::path parent = executable.parent_path(); !parent.empty()) {
    if (auto made = files().make_folders(parent); !made) {
      return fail(std::move(made.error()).context(fmt::format("creating {}", parent.string())));
    }
  }
  auto moved = move_aside(executable, old);
  if (!moved) return fail(std::move(moved.error()));
  if (auto renamed = files().rename(replacement, executable); !renamed) {
    if (auto copied = files().copy_file(replacement, executable); !copied) {
      if (*moved) {
        if (auto back = put_back(old, executable); !back) return back;
      }
      return fail(
          std::move(copied.error())
              .context(fmt::format("copying {} to {}", replacement.string(), executable.string())));
    }
    if (auto left = files().remove_file(replacement); !left) {
      hm_core::log::warn(kTarget, "{} is left behind after being copied into place: {}",
                         replacement.string(), left.error().to_string());
    }
  }
  if (auto runnable = files().set_mode(executable, 0755); !runnable) {
    return fail(std::move(runnable.error())
                    .context(fmt::format("making {} runnable", executable.string())));
  }
  return {};
}

}  // namespace hm_update::self_update
