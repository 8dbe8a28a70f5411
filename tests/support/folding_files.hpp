// A disk that takes two names for one entry when they fold alike, as macOS volumes do by default
// (case-insensitive, comparing names after Unicode normalisation), laid over a disk that tells
// them apart. Every path a call is given is first spelled as the disk holds it: each component
// that has no entry under its own spelling is taken for an entry of its folder whose name folds
// alike. So creating "levels.pak" beside "Levels.pak" writes into "Levels.pak", and removing
// "levels.pak" removes it.
//
// A rename keeps the spelling of an entry it replaces, and gives an entry renamed onto itself
// (a change of case alone) the new spelling.
//
// Reads that bypass the service (std::filesystem walks) see the real names, as a listing on such
// a disk does; so do names looked up relative to an open folder (the folder itself is found as
// the disk spells it).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace hm_testing {

class FoldingFiles : public hm_platform::ForwardingFileService {
 public:
  // `fold` gives the key two names share exactly when the disk takes them for one.
  using Fold = std::function<std::string(std::string_view)>;

  explicit FoldingFiles(Fold fold, hm_platform::FileService& target = hm_platform::system_files())
      : ForwardingFileService(target), fold_(std::move(fold)) {}

  // `path` as the disk spells it: components found under another spelling take that spelling;
  // the rest stay as written.
  std::filesystem::path on_disk(const std::filesystem::path& path);

  hm_core::Result<hm_platform::File> open(const std::filesystem::path& path,
                                          hm_platform::OpenMode mode) override;
  hm_core::Result<void> sync_folder(const std::filesystem::path& folder) override;
  hm_core::Result<void> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override;
  hm_core::Result<void> exchange(const std::filesystem::path& first,
                                 const std::filesystem::path& second) override;
  hm_core::Result<bool> remove_file(const std::filesystem::path& path) override;
  hm_core::Result<void> remove_folder(const std::filesystem::path& path) override;
  hm_core::Result<bool> make_folder(const std::filesystem::path& path) override;
  hm_core::Result<hm_platform::Status> status(const std::filesystem::path& path) override;
  hm_core::Result<hm_platform::Status> status_followed(const std::filesystem::path& path) override;
  hm_core::Result<hm_platform::Locked> locked(const std::filesystem::path& path) override;
  hm_core::Result<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  hm_core::Result<std::vector<hm_platform::FolderEntry>> list(
      const std::filesystem::path& folder) override;
  hm_core::Result<std::filesystem::path> read_link(const std::filesystem::path& path) override;
  hm_core::Result<void> make_link(const std::filesystem::path& target,
                                  const std::filesystem::path& path) override;
  hm_core::Result<void> copy_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;
  hm_core::Result<hm_platform::Folder> open_folder(const std::filesystem::path& path) override;
  hm_core::Result<std::filesystem::path> resolve(const std::filesystem::path& path) override;

 private:
  Fold fold_;
};

}  // namespace hm_testing
