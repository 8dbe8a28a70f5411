// Replacing a small file so that readers see either the old contents or the new, never a
// half-written file: the bytes go to "<final>.<pid>.part" beside the final file, are flushed to
// the disk, and the temporary file is then renamed over the final one.
//
// Log target: hm_core::pending_file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace hm_platform {

class PendingFile {
 public:
  // Creates the final path's parent folders, then writes `bytes` to the temporary file and flushes
  // them to the disk. On success the temporary file holds exactly the bytes and the final file is
  // untouched; on failure ("creating {}" over the parent, "writing {}" over the temporary path)
  // nothing is left behind.
  static hm_core::Result<PendingFile> write(const std::filesystem::path& final_path,
                                            std::string_view bytes);

  // Renames the temporary file over the final one, replacing it in one step, then flushes the
  // folder so the new name survives a power cut. On failure ("renaming {} into place" over the
  // temporary path) the temporary file is removed and the final file is as it was.
  static hm_core::Result<void> commit(PendingFile file);

  // A pending file that was never committed removes its temporary file; a removal that fails is
  // a warning in the log, never an error.
  ~PendingFile();

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& final_path() const { return final_; }

  // "<final>.<pid>.part": the process id keeps two launchers from writing one temporary file.
  static std::filesystem::path temporary_for(const std::filesystem::path& final_path);

 private:
  PendingFile(std::filesystem::path temporary, std::filesystem::path final_path);
  void clean_up() noexcept;

  std::filesystem::path temporary_;
  std::filesystem::path final_;
  bool committed_ = false;  // also set once moved from: the clean-up belongs to the new owner
};

}  // namespace hm_platform
