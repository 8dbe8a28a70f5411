// Where one install lives: the launcher's application bundle, the executable inside it, and the
// data root holding the game's files and the launcher's bookkeeping. This is where the
// launcher's own names under the data root are listed, and where the answer to which paths
// there the launcher owns comes from: code forming one of those paths asks this type rather
// than spelling the name again.
//
// Data root: ".staging" (downloads waiting to be placed), "install.json", "pending.json", "logs"
// belong to the launcher; every other path belongs to the release.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "wire/relative_path.hpp"

namespace hm_update {

// What travels with the origin, as the engine names it.
using hm_wire::RelativePath;

struct InstallLayout {
  std::filesystem::path executable;             // bundle/Contents/MacOS/hollowmere-launcher
  std::filesystem::path root;                   // data parent/Hollowmere
  std::optional<std::filesystem::path> bundle;  // applications folder/Hollowmere.app

  // The layout of a normal run for the current user: data under HOME's "Library/Application
  // Support", the bundle in "/Applications" when the user may write it, else in HOME's
  // "Applications". Fails only when HOME is not set (or empty).
  static hm_core::Result<InstallLayout> standard();
  // The same with another folder standing for "/Applications" (a user who may not write a
  // missing folder either).
  static hm_core::Result<InstallLayout> standard(const std::filesystem::path& system_applications);

  // Pure path arithmetic: the bundle in `applications`, the data root in `data_parent`.
  static InstallLayout bundled(const std::filesystem::path& applications,
                               const std::filesystem::path& data_parent);

  // The bundle when there is one, otherwise the executable.
  const std::filesystem::path& application() const { return bundle ? *bundle : executable; }
  // The launcher application's path with ".old" appended, where a replaced launcher is parked.
  std::filesystem::path superseded() const;

  // The launcher's own places under the data root: where downloads wait to be placed, the
  // install record, the pending record, and the folder of the launcher's and the game's logs.
  std::filesystem::path staging() const { return root / ".staging"; }
  std::filesystem::path install_record() const { return root / "install.json"; }
  std::filesystem::path pending_record() const { return root / "pending.json"; }
  std::filesystem::path logs() const { return root / "logs"; }
  // The highest serial of a signed pointer this machine has taken, per origin, channel and
  // platform (launchers that trust keys only). A file at the data root's top, which a verifying
  // plan leaves alone as it leaves the game's own files there; not reserved, so a release that
  // launchers without keys install is never refused for naming it.
  std::filesystem::path signature_record() const { return root / "signatures.json"; }
  // The file a launcher holds locked for its whole run, so that one launcher at a time works on
  // the install. In "logs", which no release may name and no clean-up removes.
  std::filesystem::path launcher_lock() const { return logs() / "hollowmere-launcher.lock"; }

  // The launcher's own paths, in this order: root/.staging, root/install.json, root/pending.json,
  // root/logs, then the launcher application and the superseded path, each only when it lies
  // under the data root (never, in the layouts built here).
  std::vector<std::filesystem::path> reserved() const;
  // Whether `path` under the data root equals or lies under a reserved path, component by
  // component and compared as a case-insensitive, normalisation-insensitive disk compares names
  // (fold_name): true means no release may name it.
  bool owns(const RelativePath& path) const;

  friend bool operator==(const InstallLayout&, const InstallLayout&) = default;
};

// Whether `path` equals `base` or lies under it, comparing whole components as they are written:
// no link is resolved and nothing is looked at on disk (difference::is_inside resolves links).
bool is_within_as_written(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace hm_update
