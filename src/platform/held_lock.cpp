#include "platform/held_lock.hpp"

#include <fmt/format.h>

namespace hm_platform {

hm_core::Result<std::optional<HeldLock>> HeldLock::take(const std::filesystem::path& path) {
  // Appending creates the file without truncating it: a lock file another launcher has open is
  // left as it is.
  auto file = files().open(path, OpenMode::append);
  if (!file) {
    return hm_core::fail(std::move(file.error()).context(fmt::format("opening {}", path.string())));
  }
  auto taken = file->try_lock();
  if (!taken) {
    return hm_core::fail(
        std::move(taken.error()).context(fmt::format("locking {}", path.string())));
  }
  if (!*taken) return std::nullopt;
  return HeldLock(std::move(*file));
}

}  // namespace hm_platform
