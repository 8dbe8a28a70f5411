// The file service's parts that call no system function themselves: how a failure is told
// apart, the handles (`File`, `Folder`, `Mapping`) that call back into their service, the
// process-wide accessor, the calls composed from the primitives (so a forwarding service sees
// every step), and the forwarding base for tests. The POSIX service is in files_posix.cpp.
//
// Sections: kinds of failure, the handles, the process-wide service, composed calls, forwarding.
#include "platform/files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace hm_platform {

using hm_core::fail;
using hm_core::Result;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Kinds of failure

bool is_not_found(const hm_core::Error& error) { return error.system_code() == ENOENT; }

// Given when a part of the path that should be a folder is something else, as with "a/file.txt/b".
// `resolve_weakly` takes it, like a missing part, as the end of what exists.
bool is_not_a_folder(const hm_core::Error& error) { return error.system_code() == ENOTDIR; }

bool is_a_link(const hm_core::Error& error) { return error.system_code() == ELOOP; }

// One kind for several codes, because the system's answer to a request it cannot serve depends on
// the call and the file system. Compared one by one rather than in a switch: ENOTSUP and
// EOPNOTSUPP are the same number on Linux, and equal case labels do not compile.
bool is_unsupported(const hm_core::Error& error) {
  const int code = error.system_code();
  return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS;
}

// ---------------------------------------------------------------------------------------------
// The handles

File& File::operator=(File&& other) noexcept {
  // Without this test a file moved onto itself would be closed and left empty.
  if (this != &other) {
    // The file held until now is closed first, or its handle would leak. An operator has no way to
    // report a failed close, so a caller that cares calls `close` before assigning.
    if (is_open()) (void)close();
    // Both members are taken and reset together, so `other` no longer counts as open and its
    // destructor cannot close the handle a second time.
    service_ = std::exchange(other.service_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// A safety net for early returns: a failure to close is dropped here. Code that has written data
// should call `close` and look at its result, as `write_file` does.
File::~File() {
  if (is_open()) (void)close();
}

Result<std::size_t> File::read(std::span<char> buffer) {
  // A closed or moved-from file has no service to call, so the test must come before the call
  // through `service_`. EBADF is what the system itself says of a descriptor that is not open. The
  // other operations begin the same way.
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->read(handle_, buffer);
}

Result<std::size_t> File::read_at(std::span<char> buffer, std::uint64_t offset) {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->read_at(handle_, buffer, offset);
}

Result<void> File::write(std::string_view bytes) {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->write(handle_, bytes);
}

Result<void> File::write_at(std::string_view bytes, std::uint64_t offset) {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->write_at(handle_, bytes, offset);
}

Result<void> File::set_size(std::uint64_t size) {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->set_size(handle_, size);
}

Result<RangeCopy> clone_range(File& from, std::uint64_t from_offset, File& to,
                              std::uint64_t to_offset, std::uint64_t length) {
  if (!from.is_open() || !to.is_open()) return fail(hm_core::system_error(EBADF));
  // Both handles go to the service of `to`; that of `from` is not asked. The two files must
  // therefore come from services that share their handles.
  return to.service_->clone_range(from.handle_, from_offset, to.handle_, to_offset, length);
}

Result<void> File::sync() {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->sync(handle_);
}

Result<std::uint64_t> File::size() {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->size(handle_);
}

Result<bool> File::try_lock() {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->try_lock(handle_);
}

Result<void> File::set_mode(std::uint32_t mode) {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->set_file_mode(handle_, mode);
}

Result<Status> File::status() {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->status_of(handle_);
}

Result<Mapping> File::map() {
  if (!is_open()) return fail(hm_core::system_error(EBADF));
  return service_->map(handle_);
}

Result<void> File::close() {
  // Closing twice is allowed: the second call finds nothing open and succeeds.
  if (!is_open()) return {};
  // The members are cleared before the outcome is known, so the file counts as closed even when
  // the service reports a failure. Trying again would be wrong: Linux frees the descriptor even
  // when close fails, and another thread may already have been given the same number.
  FileService* service = std::exchange(service_, nullptr);
  return service->close(std::exchange(handle_, -1));
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // Folder handles are closed by the same service call as file handles. Nothing is written
    // through them, so an ignored failure loses no data.
    if (is_open()) (void)service_->close(handle_);
    service_ = std::exchange(other.service_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (is_open()) (void)service_->close(handle_);
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // Whether there is something to unmap is told by `service_`, not by the address. Address and
    // length move together, since `unmap` needs both.
    if (service_ != nullptr) service_->unmap(data_, size_);
    service_ = std::exchange(other.service_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() {
  if (service_ != nullptr) service_->unmap(data_, size_);
}

// ---------------------------------------------------------------------------------------------
// The process-wide service

namespace {

std::atomic<FileService*>& current() {
  // Made on first use, so code that runs before main can already call `files()`; the language
  // makes this initialisation safe between threads. The atomic pointer lets one thread swap the
  // service while others read it.
  static std::atomic<FileService*> service{&system_files()};
  return service;
}

}  // namespace

// The acquire pairs with the release in `ScopedFileService`: a thread that sees a new service also
// sees it fully built. A caller that keeps the reference goes on using that service after a swap,
// so it must not outlive it.
FileService& files() { return *current().load(std::memory_order_acquire); }

// Installs the service and remembers the one before in a single step. Scopes must end in the
// reverse of the order they began: with A, then B inside it, B puts A back and A puts back the
// first. `service` must live at least as long as the scope.
ScopedFileService::ScopedFileService(FileService& service)
    : previous_(current().exchange(&service, std::memory_order_acq_rel)) {}

ScopedFileService::~ScopedFileService() { current().store(previous_, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// Composed calls

Result<std::string> FileService::read_file(const fs::path& path) {
  auto file = open(path, OpenMode::read);
  if (!file) return fail(std::move(file.error()));
  // The outcome, text or failure, is kept until the file is closed and then returned as it is.
  auto text = read_all(*file);
  (void)file->close();  // nothing was written: a failure to close loses nothing
  return text;
}

Result<std::string> read_all(File& file) {
  // Read straight into the text, sized from the file's length; a file that grows meanwhile is
  // still read to its end.
  const auto length = file.size();
  // The extra byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // the first read can take 100 and the next returns 0 without the buffer having to grow. When the
  // length is unknown or 0, as for files under /proc, reading starts with 65536 bytes; a failed
  // `size` is not an error here.
  std::string text(
      length && *length > 0 ? static_cast<std::size_t>(*length) + 1 : std::size_t{1} << 16, '\0');
  std::size_t used = 0;
  for (;;) {
    // Must come before the read: with no room left the read would be given an empty span, and its
    // 0 would be taken for the end of the file. The text starts with at least 2 bytes, so doubling
    // always makes room.
    if (used == text.size()) text.resize(2 * text.size());
    auto got = file.read(std::span(text.data() + used, text.size() - used));
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) break;
    used += *got;
  }
  // Drops the unused room, which would otherwise stay in the text as zero bytes.
  text.resize(used);
  return text;
}

namespace {

// Walks depth first and appends to the one `found` shared by all levels, each folder before its
// contents. It asks `files()` at every level, so a service installed by `ScopedFileService` sees
// the whole walk.
Result<void> list_below(const fs::path& folder, std::vector<TreeEntry>& found) {
  auto entries = files().list(folder);
  if (!entries) {
    return fail(std::move(entries.error()).context(fmt::format("listing {}", folder.native())));
  }
  for (auto& entry : *entries) {
    found.push_back(TreeEntry{folder / entry.name, entry.kind});
    // A symbolic link is recorded under its own kind but not entered, so a link to a folder above
    // cannot make the walk endless.
    if (entry.kind != Kind::folder) continue;
    // Passed on without more context: the message already names the folder that could not be
    // listed.
    if (auto below = list_below(folder / entry.name, found); !below) return below;
  }
  return {};
}

}  // namespace

Result<std::vector<TreeEntry>> list_tree(const fs::path& folder) {
  std::vector<TreeEntry> found;
  if (auto listed = list_below(folder, found); !listed) return fail(std::move(listed.error()));
  // The system lists entries in no set order. Paths compare part by part, so a folder stays next
  // to its contents: "a", "a/b", "a.txt", where plain text order would put "a.txt" before "a/b".
  std::ranges::sort(found, {}, &TreeEntry::path);
  return found;
}

// True when something was removed, false when nothing was there. A folder's contents are not
// touched; `remove_tree` is the call for that.
Result<bool> FileService::remove(const fs::path& path) {
  auto found = status(path);
  if (!found) {
    if (is_not_found(found.error())) return false;
    return fail(std::move(found.error()));
  }
  // `status` describes a link itself, so a link to a folder is removed as a file and the folder
  // behind it stays.
  if (found->kind != Kind::folder) return remove_file(path);
  if (auto removed = remove_folder(path); !removed) {
    // The folder may vanish between the two calls; that counts as not having been there.
    if (is_not_found(removed.error())) return false;
    return fail(std::move(removed.error()));
  }
  return true;
}

Result<void> FileService::write_file(const fs::path& path, std::string_view bytes,
                                     Durability durability) {
  auto file = open(path, OpenMode::create);
  if (!file) return fail(std::move(file.error()));
  // On this early return and the next, the file's destructor closes it. What was already written
  // stays at `path`.
  if (auto wrote = file->write(bytes); !wrote) return wrote;
  if (durability == Durability::synced) {
    // Syncs the file's contents alone; making its name in the folder durable is a separate call,
    // `sync_folder`.
    if (auto synced = file->sync(); !synced) return synced;
  }
  // The result is returned rather than dropped because some file systems report a failed write
  // only at close.
  return file->close();
}

Result<void> FileService::make_folders(const fs::path& path) {
  // Works on the text alone: "a/../b" becomes "b" without asking whether "a" exists.
  fs::path folder = path.lexically_normal();
  if (!folder.empty() && folder.filename().empty()) folder = folder.parent_path();  // "a/b/"
  if (folder.empty()) return fail(hm_core::system_error(ENOENT));
  // The deepest folder is tried first, so one call is enough when its parent exists. With only "a"
  // there, "a/b/c" fails as not found, the recursion makes "a/b", and the second try makes
  // "a/b/c".
  auto made = make_folder(folder);
  // Tests for success, not for the bool inside, so either answer counts as done.
  if (made) return {};
  const fs::path parent = folder.parent_path();
  // Only a missing parent can be put right by going up. The recursion ends at a single relative
  // name, whose parent is empty, and at the root, which is its own parent.
  if (!is_not_found(made.error()) || parent.empty() || parent == folder) {
    return fail(std::move(made.error()));
  }
  if (auto parents = make_folders(parent); !parents) return parents;
  made = make_folder(folder);
  if (!made) return fail(std::move(made.error()));
  return {};
}

// Returns how many entries were removed, `path` included: 3 for a folder with two files, 0 when
// nothing is there. A failure stops the work at once; what was removed by then stays removed, and
// the count is lost.
Result<std::uint64_t> FileService::remove_tree(const fs::path& path, bool open_up) {
  auto found = status(path);
  if (!found) {
    if (is_not_found(found.error())) return 0;
    return fail(std::move(found.error()));
  }
  if (found->kind != Kind::folder) {
    auto removed = remove_file(path);
    if (!removed) return fail(std::move(removed.error()));
    return *removed ? 1 : 0;
  }
  // The owner needs read permission to list a folder, and write and search permission to remove
  // what is in it. With mode 0555 the test sees 0500, and the folder is set to 0755. Without
  // `open_up` the modes are left alone.
  if (open_up && (found->mode & 0700) != 0700) {
    if (auto opened = set_mode(path, found->mode | 0700); !opened) {
      return fail(std::move(opened.error()));
    }
  }
  // The whole list is read before anything is removed, so the removals cannot disturb the listing.
  auto entries = list(path);
  if (!entries) return fail(std::move(entries.error()));
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    auto removed = remove_tree(path / entry.name, open_up);
    if (!removed) return removed;
    count += *removed;
  }
  if (auto removed = remove_folder(path); !removed) {
    // Someone else removed the folder first: the goal is reached, but it is not counted.
    if (!is_not_found(removed.error())) return fail(std::move(removed.error()));
    return count;
  }
  return count + 1;
}

namespace {

// Clears whatever is at `to` unless it is a real folder; a missing path is fine.
Result<Kind> clear_unless_folder(FileService& service, const fs::path& to) {
  // The result has two meanings only: `Kind::folder` when a folder is there to copy into,
  // `Kind::other` when the path is now free. A link to a folder is removed too, so the copy does
  // not land in the folder it points to.
  auto there = service.status(to);
  if (!there) {
    if (is_not_found(there.error())) return Kind::other;
    return fail(std::move(there.error()));
  }
  if (there->kind == Kind::folder) return Kind::folder;
  if (auto removed = service.remove_file(to); !removed) return fail(std::move(removed.error()));
  return Kind::other;
}

// Copies one entry and, for a folder, calls itself for the contents. A folder already at `to` is
// merged into: entries the source does not have stay. A failure ends the copy and leaves what was
// copied so far.
Result<void> copy_entry(FileService& service, const fs::path& from, const fs::path& to) {
  // Names the entry that failed. It is applied at the level of the failure, and the recursive
  // call's error is returned untouched, so the message does not gather a "copying" for each folder
  // above.
  const auto at = [&](hm_core::Error error) {
    return fail(std::move(error).context(fmt::format("copying {}", from.string())));
  };
  auto source = service.status(from);
  if (!source) return at(std::move(source.error()));
  switch (source->kind) {
    case Kind::folder: {
      auto there = clear_unless_folder(service, to);
      if (!there) return at(std::move(there.error()));
      if (*there != Kind::folder) {
        if (auto made = service.make_folder(to); !made) return at(std::move(made.error()));
      }
      auto entries = service.list(from);
      if (!entries) return at(std::move(entries.error()));
      for (const auto& entry : *entries) {
        if (auto copied = copy_entry(service, from / entry.name, to / entry.name); !copied) {
          return copied;
        }
      }
      // The folder's own mode last, so a read-only source folder still takes its contents.
      if (auto moded = service.set_mode(to, source->mode); !moded)
        return at(std::move(moded.error()));
      return {};
    }
    case Kind::link: {
      // The link is copied as a link, with its target unchanged, so a relative link inside the
      // tree points to the matching place in the copy.
      auto target = service.read_link(from);
      if (!target) return at(std::move(target.error()));
      auto there = service.status(to);
      // A link cannot be made where something already is. A folder goes with all its contents; any
      // other case, a failed status included, goes to `remove_file`, whose own result decides.
      if (there && there->kind == Kind::folder) {
        if (auto removed = service.remove_tree(to); !removed) return at(std::move(removed.error()));
      } else if (auto removed = service.remove_file(to); !removed) {
        return at(std::move(removed.error()));
      }
      if (auto made = service.make_link(*target, to); !made) return at(std::move(made.error()));
      return {};
    }
    case Kind::regular: {
      // A folder in the way is cleared here, and its failed status is left for `copy_file` to run
      // into.
      auto there = service.status(to);
      if (there && there->kind == Kind::folder) {
        if (auto removed = service.remove_tree(to); !removed) return at(std::move(removed.error()));
      }
      if (auto copied = service.copy_file(from, to); !copied) return at(std::move(copied.error()));
      // The copy is a new regular file made just now, so setting its mode follows no link.
      if (auto moded = service.set_mode(to, source->mode); !moded)
        return at(std::move(moded.error()));
      return {};
    }
    // Refused rather than skipped, so a copy that succeeds is never silently short of an entry.
    case Kind::other:
      break;
  }
  // Devices, sockets and pipes have no place in a bundle.
  return at(hm_core::Error("it is not a file, a folder or a symbolic link"));
}

}  // namespace

Result<void> FileService::copy_tree(const fs::path& from, const fs::path& to) {
  // Passing `*this` sends each step through the service the call was made on, not through
  // `files()`.
  return copy_entry(*this, from, to);
}

// Resolves the links in the part that exists and appends the rest as written. If "/a/link" points
// to "/b" and holds no "new", "/a/link/new/x" becomes "/b/new/x".
Result<fs::path> FileService::resolve_weakly(const fs::path& path) {
  // The longest leading part that is there; a part missing (or under a file) ends it.
  fs::path there;
  auto part = path.begin();
  for (; part != path.end(); ++part) {
    const fs::path longer = there / *part;
    // Links are followed, so a link whose target is gone counts as missing and its name is kept as
    // it stands.
    auto found = status_followed(longer);
    if (!found) {
      if (is_not_found(found.error()) || is_not_a_folder(found.error())) break;
      // Any other failure, such as a denied permission, does not tell whether the part exists, so
      // there is no answer to give.
      return fail(std::move(found.error()));
    }
    there = longer;
  }
  fs::path resolved;
  // Nothing is there when the first part of a relative path is missing; the result then stays
  // relative.
  if (!there.empty()) {
    auto whole = resolve(there);
    if (!whole) return whole;
    resolved = std::move(*whole);
  }
  // Goes on from the part where the first loop stopped.
  for (; part != path.end(); ++part) resolved /= *part;
  // A ".." among the missing parts can only be cancelled as text: "/b" with "gone/../y" gives
  // "/b/y". Those in the existing part were already resolved through the file system.
  return resolved.lexically_normal();
}

// ---------------------------------------------------------------------------------------------
// Forwarding

Result<File> ForwardingFileService::open(const fs::path& path, OpenMode mode) {
  // `release` takes the handle out of the target's `File` without closing it; otherwise that
  // object's destructor would close the handle the returned file is about to use.
  auto file = target_.open(path, mode);
  if (!file) return file;
  // The file calls back into this service, so its reads and writes pass through here too.
  return File(*this, file->release());
}

Result<std::size_t> ForwardingFileService::read(int handle, std::span<char> buffer) {
  // Handles are the target's own numbers, passed on unchanged, so this service keeps no table of
  // them.
  return target_.read(handle, buffer);
}
Result<std::size_t> ForwardingFileService::read_at(int handle, std::span<char> buffer,
                                                   std::uint64_t offset) {
  return target_.read_at(handle, buffer, offset);
}
Result<void> ForwardingFileService::write(int handle, std::string_view bytes) {
  return target_.write(handle, bytes);
}
Result<void> ForwardingFileService::write_at(int handle, std::string_view bytes,
                                             std::uint64_t offset) {
  return target_.write_at(handle, bytes, offset);
}
Result<void> ForwardingFileService::set_size(int handle, std::uint64_t size) {
  return target_.set_size(handle, size);
}
Result<RangeCopy> ForwardingFileService::clone_range(int from, std::uint64_t from_offset, int to,
                                                     std::uint64_t to_offset,
                                                     std::uint64_t length) {
  return target_.clone_range(from, from_offset, to, to_offset, length);
}
Result<void> ForwardingFileService::sync(int handle) { return target_.sync(handle); }
Result<std::uint64_t> ForwardingFileService::size(int handle) { return target_.size(handle); }
Result<bool> ForwardingFileService::try_lock(int handle) { return target_.try_lock(handle); }
Result<void> ForwardingFileService::close(int handle) { return target_.close(handle); }
Result<Status> ForwardingFileService::status_of(int handle) { return target_.status_of(handle); }
Result<Mapping> ForwardingFileService::map(int handle) {
  auto mapped = target_.map(handle);
  // An empty mapping is handed back as the target made it, like a failure.
  if (!mapped || mapped->bytes().empty()) return mapped;
  // Unmapped through this service too, as files opened here are closed through it.
  const std::string_view bytes = mapped->bytes();
  // The view must be taken before the release, since `mapped` gives up the memory here. The memory
  // itself stays mapped until the new `Mapping` unmaps it.
  mapped->release();
  return Mapping(*this, bytes.data(), bytes.size());
}
void ForwardingFileService::unmap(const char* data, std::size_t size) { target_.unmap(data, size); }
Result<void> ForwardingFileService::sync_folder(const fs::path& folder) {
  return target_.sync_folder(folder);
}
Result<void> ForwardingFileService::rename(const fs::path& from, const fs::path& to) {
  return target_.rename(from, to);
}
Result<void> ForwardingFileService::exchange(const fs::path& first, const fs::path& second) {
  return target_.exchange(first, second);
}
Result<bool> ForwardingFileService::remove_file(const fs::path& path) {
  return target_.remove_file(path);
}
Result<void> ForwardingFileService::remove_folder(const fs::path& path) {
  return target_.remove_folder(path);
}
Result<bool> ForwardingFileService::make_folder(const fs::path& path) {
  return target_.make_folder(path);
}
Result<Status> ForwardingFileService::status(const fs::path& path) { return target_.status(path); }
Result<Status> ForwardingFileService::status_followed(const fs::path& path) {
  return target_.status_followed(path);
}
Result<Locked> ForwardingFileService::locked(const fs::path& path) { return target_.locked(path); }
Result<void> ForwardingFileService::set_mode(const fs::path& path, std::uint32_t mode) {
  return target_.set_mode(path, mode);
}
Result<std::vector<FolderEntry>> ForwardingFileService::list(const fs::path& folder) {
  return target_.list(folder);
}
Result<fs::path> ForwardingFileService::read_link(const fs::path& path) {
  return target_.read_link(path);
}
Result<void> ForwardingFileService::make_link(const fs::path& target, const fs::path& path) {
  return target_.make_link(target, path);
}
Result<void> ForwardingFileService::copy_file(const fs::path& from, const fs::path& to) {
  return target_.copy_file(from, to);
}

// Folders and files opened here call back into this service, as `open` does.
Result<Folder> ForwardingFileService::open_folder(const fs::path& path) {
  // The folder is bound to this service for the same reason, and its handle then serves as the
  // `folder` argument of the calls ending in `_at`.
  auto folder = target_.open_folder(path);
  if (!folder) return folder;
  return Folder(*this, folder->release());
}
Result<Folder> ForwardingFileService::open_folder_at(int folder, const char* name, Follow follow) {
  auto opened = target_.open_folder_at(folder, name, follow);
  if (!opened) return opened;
  return Folder(*this, opened->release());
}
Result<Status> ForwardingFileService::status_at(int folder, const char* name, Follow follow) {
  return target_.status_at(folder, name, follow);
}
Result<Locked> ForwardingFileService::locked_at(int folder, const char* name) {
  return target_.locked_at(folder, name);
}
Result<bool> ForwardingFileService::make_folder_at(int folder, const char* name,
                                                   std::uint32_t mode) {
  return target_.make_folder_at(folder, name, mode);
}
Result<File> ForwardingFileService::create_at(int folder, const char* name, std::uint32_t mode) {
  // Files reached through a folder are rebound as well; otherwise their reads and writes would go
  // straight to the target.
  auto file = target_.create_at(folder, name, mode);
  if (!file) return file;
  return File(*this, file->release());
}
Result<File> ForwardingFileService::open_at(int folder, const char* name, Follow follow) {
  auto file = target_.open_at(folder, name, follow);
  if (!file) return file;
  return File(*this, file->release());
}
Result<bool> ForwardingFileService::remove_file_at(int folder, const char* name) {
  return target_.remove_file_at(folder, name);
}
Result<void> ForwardingFileService::set_mode_at(int folder, const char* name, std::uint32_t mode) {
  return target_.set_mode_at(folder, name, mode);
}
Result<void> ForwardingFileService::make_link_at(const fs::path& target, int folder,
                                                 const char* name) {
  return target_.make_link_at(target, folder, name);
}
Result<void> ForwardingFileService::set_file_mode(int handle, std::uint32_t mode) {
  return target_.set_file_mode(handle, mode);
}
Result<fs::path> ForwardingFileService::resolve(const fs::path& path) {
  return target_.resolve(path);
}

}  // namespace hm_platform
