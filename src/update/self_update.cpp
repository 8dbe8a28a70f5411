#include "update/self_update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/platform.hpp"
#include "platform/archive.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "update/digest.hpp"

namespace hm_update::self_update {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_platform::files;

constexpr std::string_view kTarget = "hm_update::self_update";

// Owns the scratch folder an update unpacks into, and takes it away on every way out.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(fs::path path) : path_(std::move(path)) {}
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    if (auto removed = files().remove_tree(path_); !removed) {
      hm_core::log::warn(kTarget, "{} was left behind by an update: {}", path_.string(),
                         removed.error().to_string());
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

hm_core::Result<void> rename_step(const fs::path& from, const fs::path& to) {
  return files().rename(from, to);
}

hm_core::Result<void> install_bundle(const InstallLayout& layout, const fs::path& bundle,
                                     const Release& release, const fs::path& archive) {
  const fs::path parent = bundle.parent_path();
  if (parent.empty()) {
    return fail(fmt::format("{} is not in an applications directory", bundle.string()));
  }
  const fs::path scratch_path = parent / fmt::format(".hollowmere-update-{}", ::getpid());
  (void)files().remove_tree(scratch_path);
  if (auto made = files().make_folders(scratch_path); !made) {
    return fail(std::move(made.error()).context(fmt::format("creating {}", scratch_path.string())));
  }
  const ScratchDirectory scratch(scratch_path);

  if (auto unpacked = hm_platform::unpack_zip(archive, scratch.path()); !unpacked) {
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

  if (!is_within(layout.executable, bundle) || layout.executable == bundle) {
    return fail(fmt::format("{} is not inside {}", layout.executable.string(), bundle.string()));
  }
  const fs::path inside = layout.executable.lexically_relative(bundle);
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

  const fs::path superseded = with_old_suffix(bundle);
  remove_superseded(superseded);
  auto exchanged = exchange(new_bundle, bundle);
  if (exchanged) {
    // The old bundle now sits where the new one was unpacked.
    if (auto moved = rename_step(new_bundle, superseded); !moved) {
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

fs::path with_old_suffix(const fs::path& path) {
  fs::path old = path;
  old += ".old";
  return old;
}

fs::path superseded_path(const InstallLayout& layout) {
  return with_old_suffix(layout.application());
}

hm_core::Result<void> install_launcher(const InstallLayout& layout, const Release& release,
                                       const fs::path& staged) {
  if (layout.bundle) return install_bundle(layout, *layout.bundle, release, staged);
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

void remove_superseded(const fs::path& path) {
  // Looked at before anything is removed: on a read-only volume, or under a parent that is a
  // file, removing a name that is not there fails with a reason of its own ("Read-only file
  // system", "Not a directory"), and nothing there is no leftover.
  auto status = files().status(path);
  if (!status &&
      (hm_platform::is_not_found(status.error()) || hm_platform::is_not_a_folder(status.error()))) {
    return;
  }
  hm_core::Result<void> removed;
  if (status && status->kind == hm_platform::Kind::folder) {
    if (auto tree = files().remove_tree(path); !tree) removed = fail(std::move(tree.error()));
  } else if (auto file = files().remove_file(path); !file) {
    // A link (to a folder too) goes alone, never what it points to.
    removed = fail(std::move(file.error()));
  }
  if (!removed && !hm_platform::is_not_found(removed.error())) {
    hm_core::log::warn(kTarget, "{} is left over from an update: {}", path.string(),
                       removed.error().to_string());
  }
}

hm_core::Result<void> exchange(const fs::path& first, const fs::path& second) {
  return files().exchange(first, second);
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
    if (auto back = files().rename(aside, current); !back) {
      return fail(std::move(back.error())
                      .context(fmt::format(
                          "putting {} back after the new one could not be moved into place",
                          aside.string())));
    }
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
        if (auto back = files().rename(old, executable); !back) {
          return fail(std::move(back.error())
                          .context(fmt::format(
                              "putting {} back after the new one could not be moved into place",
                              old.string())));
        }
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
