// Unpacking a zip archive (the launcher's bootstrap) into a folder. The archive comes from the
// network, so every entry is checked before anything is written, and nothing is ever written
// outside the folder: not through "..", an absolute name, or a symbolic link on the way.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace hm_platform {

struct UnpackLimits {
  std::uint64_t total_bytes = std::uint64_t{4} << 30;  // the file contents of every entry
  std::uint64_t entries = 1'000'000;
  std::uint64_t room = UINT64_MAX;  // the bytes free on the file system holding `into`
};

// Unpacks the zip archive `archive` into the existing folder `into`, keeping files, folders and
// symbolic links with their permission bits (set-id bits dropped). Before anything is written,
// the sizes the entries state are added up: more than `limits.total_bytes` is refused with "the
// archive's entries add up to {} bytes, more than the {} bytes it may unpack to", more than
// `limits.room` with "the archive's entries add up to {} bytes, and {} has only {} bytes free"
// (`into`), and more than `limits.entries` entries with "the archive holds more than {}
// entries". While unpacking, refused with the entry's name in quoted form: an absolute name, a
// ".." component, a path through a symbolic link, a link whose target is absolute or leads out
// of `into`, a hard link, a device, fifo or socket, data beyond an entry's stated size, and more
// than `limits.total_bytes` in all. Fails with "unpacking {}" (the archive) over the reason; what
// was written stays in `into`, which the caller removes. Every change goes through the file
// service (`files()`), so a fault service sees each folder, file, write, mode and link made.
// Safe on any thread: no working directory is used.
hm_core::Result<void> unpack_zip(const std::filesystem::path& archive,
                                 const std::filesystem::path& into, UnpackLimits limits = {});

}  // namespace hm_platform
