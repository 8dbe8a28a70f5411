// Bringing the install to a release: the one call the update run makes once it has a plan.
//
// A plan with anything to fetch or remove, or a launcher to replace, is installed (apply.hpp,
// which runs the download stage first); a plan with nothing to fetch or remove is then settled
// (apply::settle) unless the install already stands as the release says, so a check after an
// interrupted update does not keep "pending.json" (or the old release's record) forever.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "update/difference.hpp"
#include "update/download.hpp"
#include "update/layout.hpp"
#include "update/progress.hpp"
#include "update/state.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"

namespace hm_update {

// What travels with the origin, as the engine names it.
using hm_wire::Channel;
using hm_wire::Release;

// What the survey before the plan found of the install.
struct Standing {
  const Installed* record = nullptr;  // the install record, or nullptr when there is none
  bool pending = false;               // an update was left part way
  bool runnable = false;              // the record's game may be run
};

// What bringing the install to a release did.
struct Brought {
  // The launcher content left in staging when the plan replaces the launcher.
  std::optional<std::filesystem::path> launcher;
  bool changed = false;  // whether the install or its records were touched at all
};

// Brings the install to `release` by `plan`, its bytes from `source`: installs when the plan
// fetches, removes or replaces the launcher (apply::install), then, when it fetches and removes
// nothing, settles (apply::settle) unless `standing` shows the install recorded for `release` on
// `channel`, runnable, with nothing left part way and nothing in staging. Fails with install's or
// settle's errors, which may leave the install changed part way.
hm_core::Result<Brought> bring_to(const download::BlobSource& source, const Release& release,
                                  Channel channel, const difference::Plan& plan,
                                  const InstallLayout& layout, const Standing& standing,
                                  Progress& progress);

}  // namespace hm_update
