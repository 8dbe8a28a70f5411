#include "update/difference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <execution>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace hm_update::difference {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

constexpr std::string_view kTarget = "hm_update::difference";

// Sums that a hostile manifest could push past 64 bits stop at the top instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Result<OnDisk> hashed_on_disk(const InstallLayout& layout) {
  auto files = walk(layout);
  if (!files) return fail(std::move(files.error()));
  auto hashed = hash_every_file(*files);
  if (!hashed) return fail(std::move(hashed.error()));
  OnDisk disk;
  for (auto& file : *hashed) {
    disk.present.insert(file.path);
    disk.digests.insert_or_assign(std::move(file.path), file.digest);
  }
  return disk;
}

OnDisk recorded_on_disk(const Installed& record, const InstallLayout& layout) {
  const auto found = Installed::sweep(record, layout);
  OnDisk disk;
  for (std::size_t i = 0; i < record.files.size(); ++i) {
    const auto& file = record.files[i];
    // A record edited by hand must not get the launcher's own files removed.
    if (layout.owns(file.path)) continue;
    if (found[i].present) disk.present.insert(file.path);
    if (found[i].right_size) disk.digests.insert_or_assign(file.path, file.sha256);
  }
  return disk;
}

bool names(const Release& release, const RelativePath& path) {
  // The release's files are sorted by path, each path once (Release::check).
  const auto at = std::lower_bound(
      release.files.begin(), release.files.end(), path,
      [](const FileEntry& file, const RelativePath& wanted) { return file.path < wanted; });
  return at != release.files.end() && at->path == path;
}

}  // namespace

Result<Plan> plan(const std::optional<Installed>& installed, const Release& release,
                  const InstallLayout& layout, bool verify, const Digest& running) {
  for (const auto& file : release.files) {
    if (layout.owns(file.path)) {
      return fail(fmt::format(
          "the release names {}, which belongs to the install and is no release's to write",
          file.path));
    }
  }

  OnDisk disk;
  if (verify) {
    auto hashed = hashed_on_disk(layout);
    if (!hashed) return fail(std::move(hashed.error()));
    disk = std::move(*hashed);
  } else if (installed) {
    disk = recorded_on_disk(*installed, layout);
  }

  Plan result;
  for (const auto& file : release.files) {
    const auto known = disk.digests.find(file.path);
    if (known != disk.digests.end() && known->second == file.sha256) {
      ++result.already_right;
    } else {
      result.fetch.push_back(file);
    }
  }
  std::stable_sort(result.fetch.begin(), result.fetch.end());

  for (const auto& path : disk.present) {
    if (!names(release, path)) result.remove.push_back(path);
  }

  std::set<Digest> seen;
  for (const auto& file : result.fetch) {
    if (seen.insert(file.sha256).second) {
      result.fetch_bytes = saturating_add(result.fetch_bytes, file.size);
    }
  }

  if (release.launcher.sha256 != running) result.launcher = release.launcher;
  return result;
}

Result<std::vector<DiskFile>> walk(const InstallLayout& layout) {
  const auto reserved = layout.reserved();
  std::vector<DiskFile> found;
  std::vector<fs::path> folders{layout.root};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();

    std::error_code code;
    fs::directory_iterator entries(folder, code);
    if (code == std::errc::no_such_file_or_directory && folder == layout.root) return found;
    for (;;) {
      if (code) {
        return fail(hm_core::system_error(fmt::format("reading {}", folder.native()), code));
      }
      if (entries == fs::directory_iterator()) break;
      const fs::directory_entry& entry = *entries;
      const fs::path& path = entry.path();
      const bool launchers_own = std::any_of(reserved.begin(), reserved.end(),
                                             [&](const fs::path& r) { return r == path; });
      if (!launchers_own) {
        const auto status = entry.symlink_status(code);
        if (code) {
          return fail(hm_core::system_error(fmt::format("looking at {}", path.native()), code));
        }
        switch (status.type()) {
          case fs::file_type::directory:
            folders.push_back(path);
            break;
          case fs::file_type::regular: {
            auto relative = RelativePath::from_native(layout.root, path);
            if (relative) {
              found.push_back(DiskFile{std::move(*relative), path});
            } else {
              hm_core::log::warn(kTarget, "{}; it is left alone", relative.error().to_string());
            }
            break;
          }
          case fs::file_type::symlink:
            hm_core::log::warn(kTarget,
                               "{} is a symlink, which no release puts there; it is left alone",
                               path.native());
            break;
          default:  // sockets, pipes, devices: nothing a release could name
            break;
        }
      }
      entries.increment(code);
    }
  }
  return found;
}

Result<std::vector<HashedFile>> hash_every_file(const std::vector<DiskFile>& files) {
  // Once one file has failed, the files not yet started are not read at all.
  std::atomic<bool> failed{false};
  std::vector<std::optional<Result<Digest>>> digests(files.size());
  std::transform(std::execution::par, files.begin(), files.end(), digests.begin(),
                 [&](const DiskFile& file) -> std::optional<Result<Digest>> {
                   if (failed.load(std::memory_order_relaxed)) return std::nullopt;
                   auto digest = Digest::of_file(file.native);
                   if (!digest) failed.store(true, std::memory_order_relaxed);
                   return digest;
                 });

  std::vector<HashedFile> hashed;
  if (failed.load()) {
    for (auto& digest : digests) {
      if (digest && !*digest) return fail(std::move(digest->error()));
    }
  }
  hashed.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    hashed.push_back(HashedFile{files[i].path, **digests[i]});
  }
  return hashed;
}

Result<bool> is_inside(const fs::path& root, const fs::path& path) {
  std::error_code code;
  const fs::path resolved_root = fs::canonical(root, code);
  if (code) return fail(hm_core::system_error(fmt::format("resolving {}", root.native()), code));
  if (!path.has_relative_path()) return false;
  const fs::path parent = path.parent_path();
  if (parent.empty()) return false;
  const fs::path resolved_parent = fs::canonical(parent, code);
  if (code) return fail(hm_core::system_error(fmt::format("resolving {}", parent.native()), code));
  return is_within(resolved_parent, resolved_root);
}

}  // namespace hm_update::difference
