// The bootstrap download: a zip archive of the launcher's application bundle, as the self-update
// unpacks it (one top folder named like the installed bundle, file modes kept so the launcher
// stays runnable, symbolic links stored as links).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace hm_publish {

// Writes `archive` holding the folder `bundle` under the top folder `top` (e.g. "Hollowmere.app").
// Entries are in name order with a fixed time and owner, so the same bundle always gives the same
// bytes. Fails with "zipping {} into {}" (bundle, archive) over the cause; a special file in the
// bundle is refused. The archive file is created or truncated; the caller removes it on failure.
hm_core::Result<void> zip_bundle(const std::filesystem::path& bundle, std::string_view top,
                                 const std::filesystem::path& archive);

}  // namespace hm_publish
