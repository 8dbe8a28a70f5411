/*
 * Respells paths through on_disk, then hands the call to the underlying service, which does the
 * real work. The respelling walks a path from its front, so a folder found under another spelling
 * is the one searched for the next component. Nothing is remembered between calls: each looks at
 * the disk again and sees entries made or removed since.
 */
#include "support/folding_files.hpp"

namespace hm_testing {

namespace fs = std::filesystem;
using hm_core::Result;

fs::path FoldingFiles::on_disk(const fs::path& path) {
  fs::path at;
  for (const auto& component : path) {
    // The first component, a root or the start of a relative path, has no folder before it to
    // list, so it stays as written.
    if (at.empty() || component == "." || component == "..") {
      at /= component;
      continue;
    }
    fs::path next = at / component;
    // Only a name without an entry of its own is looked for under other spellings.
    if (!target().status(next)) {
      // A folder that cannot be listed, such as one not created yet, leaves the component as
      // written. Of several matches, the first listed wins.
      if (auto names = target().list(at)) {
        const std::string key = fold_(component.native());
        for (const auto& entry : *names) {
          if (fold_(entry.name) == key) {
            next = at / entry.name;
            break;
          }
        }
      }
    }
    at = std::move(next);
  }
  return at;
}

Result<hm_platform::File> FoldingFiles::open(const fs::path& path, hm_platform::OpenMode mode) {
  return ForwardingFileService::open(on_disk(path), mode);
}
Result<void> FoldingFiles::sync_folder(const fs::path& folder) {
  return target().sync_folder(on_disk(folder));
}
Result<void> FoldingFiles::rename(const fs::path& from, const fs::path& to) {
  const fs::path source = on_disk(from);
  // With only Levels.pak on disk, renaming it to levels.pak finds Levels.pak for both paths, which
  // would change nothing. The caller's last name is then put back, under the folder as the disk
  // spells it.
  fs::path destination = on_disk(to);
  // One entry under two spellings: the rename changes its spelling.
  if (destination == source) destination = destination.parent_path() / to.filename();
  return target().rename(source, destination);
}
Result<void> FoldingFiles::exchange(const fs::path& first, const fs::path& second) {
  return target().exchange(on_disk(first), on_disk(second));
}
Result<bool> FoldingFiles::remove_file(const fs::path& path) {
  return target().remove_file(on_disk(path));
}
Result<void> FoldingFiles::remove_folder(const fs::path& path) {
  return target().remove_folder(on_disk(path));
}
Result<bool> FoldingFiles::make_folder(const fs::path& path) {
  return target().make_folder(on_disk(path));
}
Result<hm_platform::Status> FoldingFiles::status(const fs::path& path) {
  return target().status(on_disk(path));
}
Result<hm_platform::Status> FoldingFiles::status_followed(const fs::path& path) {
  return target().status_followed(on_disk(path));
}
Result<hm_platform::Locked> FoldingFiles::locked(const fs::path& path) {
  return target().locked(on_disk(path));
}
Result<void> FoldingFiles::set_mode(const fs::path& path, std::uint32_t mode) {
  return target().set_mode(on_disk(path), mode);
}
Result<std::vector<hm_platform::FolderEntry>> FoldingFiles::list(const fs::path& folder) {
  return target().list(on_disk(folder));
}
Result<fs::path> FoldingFiles::read_link(const fs::path& path) {
  return target().read_link(on_disk(path));
}
// Only the link's own place is respelled; its target is passed on as the caller wrote it.
Result<void> FoldingFiles::make_link(const fs::path& link_target, const fs::path& path) {
  return target().make_link(link_target, on_disk(path));
}
Result<void> FoldingFiles::copy_file(const fs::path& from, const fs::path& to) {
  return target().copy_file(on_disk(from), on_disk(to));
}
Result<hm_platform::Folder> FoldingFiles::open_folder(const fs::path& path) {
  return ForwardingFileService::open_folder(on_disk(path));
}
Result<fs::path> FoldingFiles::resolve(const fs::path& path) {
  return target().resolve(on_disk(path));
}

}  // namespace hm_testing
