#include "platform/pending_file.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"

namespace hm_platform {
namespace {

std::shared_ptr<spdlog::logger> writer_log() {
  return hm_core::log::logger("hm_core::pending_file");
}

}  // namespace

std::filesystem::path PendingFile::temporary_for(const std::filesystem::path& final_path) {
  return std::filesystem::path(
      fmt::format("{}.{}.part", final_path.string(), hm_platform::process_id()));
}

PendingFile::PendingFile(std::filesystem::path temporary, std::filesystem::path final_path)
    : temporary_(std::move(temporary)), final_(std::move(final_path)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      final_(std::move(other.final_)),
      committed_(std::exchange(other.committed_, true)) {}

PendingFile::~PendingFile() {
  if (!committed_) clean_up();
}

void PendingFile::clean_up() noexcept {
  try {
    auto removed = hm_platform::files().remove_file(temporary_);
    if (removed) return;  // removed, or already gone
    writer_log()->warn("{} was left behind by a write that failed: {}", temporary_.string(),
                       removed.error().to_string());
  } catch (...) {
    // The clean-up never fails, not even when logging does.
  }
}

hm_core::Result<PendingFile> PendingFile::write(const std::filesystem::path& final_path,
                                                std::string_view bytes) {
  auto& files = hm_platform::files();
  const auto parent = final_path.parent_path();
  if (!parent.empty()) {
    if (auto made = files.make_folders(parent); !made) {
      return hm_core::fail(
          std::move(made.error()).context(fmt::format("creating {}", parent.string())));
    }
  }
  PendingFile file(temporary_for(final_path), final_path);
  // Flushed before the rename: without it a power cut soon after can leave an empty or partial
  // file in place of both versions.
  if (auto written = files.write_file(file.temporary_, bytes, hm_platform::Durability::synced);
      !written) {
    return hm_core::fail(
        std::move(written.error()).context(fmt::format("writing {}", file.temporary_.string())));
  }
  return file;
}

hm_core::Result<void> PendingFile::commit(PendingFile file) {
  auto& files = hm_platform::files();
  if (auto renamed = files.rename(file.temporary_, file.final_); !renamed) {
    return hm_core::fail(
        std::move(renamed.error())
            .context(fmt::format("renaming {} into place", file.temporary_.string())));
  }
  file.committed_ = true;
  // Makes the new name durable. The file's bytes are already on the disk, so a failure here can
  // only lose the new name, never leave a partial file: it is worth a warning.
  if (auto synced = files.sync_folder(file.final_.parent_path()); !synced) {
    writer_log()->warn("{} is in place, but its folder could not be flushed to the disk: {}",
                       file.final_.string(), synced.error().to_string());
  }
  return {};
}

}  // namespace hm_platform
