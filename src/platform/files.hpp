// The file service: every file-system call the launcher makes goes through one interface, so a
// test can stand between the launcher and the disk (count steps, fail a call) without touching
// the C library.
//
//   FileService        the interface; its virtual members are the primitive calls
//   File               an open file, a handle that calls back into the service that opened it
//   Folder             an open folder, for the calls that look names up relative to it
//   Mapping            a file's bytes mapped into memory, read-only, rather than read into it
//   files()            the process-wide service (the POSIX one unless a test swapped it)
//   ForwardingFileService, ScopedFileService
//                      a base that forwards every call to another service, and a swap for tests
//
// Failures: every system failure becomes an `hm_core::Error` in one function
// (hm_core::system_error), whose message is the system's reason alone ("No such file or directory")
// and whose `system_code()` is the errno; the caller puts in front what it was doing ("reading
// {}"). Callers tell kinds of failure apart by the code, through `is_not_found` and
// `is_unsupported`, never by the text.
//
// Threads: the service is safe to use from any number of threads; a `File` belongs to one thread
// at a time. Swapping the service is for tests, before the threads that use it start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace hm_platform {

class FileService;
struct Status;
class Mapping;

// Whether `error` came from a path (or a parent of it) that does not exist (ENOENT).
bool is_not_found(const hm_core::Error& error);
// Whether `error` came from a parent of the path that is not a folder (ENOTDIR): nothing can be
// at the path itself.
bool is_not_a_folder(const hm_core::Error& error);
// Whether `error` came from a call told not to follow a link at the last name of its path that
// found one there (ELOOP).
bool is_a_link(const hm_core::Error& error);
// Whether `error` says the file system or kernel cannot do the call at all (EINVAL, ENOTSUP,
// EOPNOTSUPP, ENOSYS), as `exchange` answers where the swap is not available.
bool is_unsupported(const hm_core::Error& error);

enum class OpenMode {
  read,    // reading from the start; the file must exist
  create,  // writing, created (0666 before the umask) or truncated to nothing
  append,  // writing at the end, created (0666 before the umask) when missing, never truncated
  // reading and writing at any offset (`File::write_at`), created (0666 before the umask) when
  // missing, never truncated: a file assembled piece by piece, or taken up again where it stopped
  update,
};

// What `clone_range` did with the bytes it was given: shared with the file they came from (on a
// file system that clones, no data is written), or copied.
struct RangeCopy {
  std::uint64_t cloned = 0;
  std::uint64_t copied = 0;
};

// Whether a whole-file write is flushed to the disk before it is closed.
enum class Durability { unsynced, synced };

// An open file. Move-only; closing is automatic (a failure then is ignored), or explicit through
// `close()` when a failure to close must be heard (written files: the last write may fail there).
// Not inherited by child processes.
class File {
 public:
  File() = default;
  File(FileService& service, int handle) : service_(&service), handle_(handle) {}
  File(File&& other) noexcept
      : service_(std::exchange(other.service_, nullptr)),
        handle_(std::exchange(other.handle_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to `buffer.size()` bytes at the current position; 0 at the end of the file.
  // Interrupted reads are repeated.
  hm_core::Result<std::size_t> read(std::span<char> buffer);
  // Reads up to `buffer.size()` bytes at `offset`, leaving the current position as it is; 0 at or
  // past the end of the file. Interrupted reads are repeated. Lets a part of a file be read again
  // (a retried upload) without reopening it.
  hm_core::Result<std::size_t> read_at(std::span<char> buffer, std::uint64_t offset);
  // Writes all of `bytes` at the current position (or the end, when appending).
  hm_core::Result<void> write(std::string_view bytes);
  // Writes all of `bytes` at `offset`, leaving the current position as it is; a file shorter
  // than `offset` grows, the gap reading as zeros.
  hm_core::Result<void> write_at(std::string_view bytes, std::uint64_t offset);
  // Makes the file `size` bytes long: cut there, or grown with zeros (which take no room on a
  // file system with sparse files).
  hm_core::Result<void> set_size(std::uint64_t size);
  // Flushes the file's contents and size to the disk.
  hm_core::Result<void> sync();
  // The file's length now.
  hm_core::Result<std::uint64_t> size();
  // Takes the file's exclusive advisory lock without waiting: true when taken, false when
  // another open file (of this process or another) holds it. Closing the file releases it.
  hm_core::Result<bool> try_lock();
  // Gives the open file the permission bits `mode` (0777 of it); no name is looked up again.
  hm_core::Result<void> set_mode(std::uint32_t mode);
  // The open file's own status (kind, size, mode, owner); no name is looked up again.
  hm_core::Result<Status> status();
  // The whole file mapped read-only (see Mapping); the file may be closed after.
  hm_core::Result<Mapping> map();
  // Closes the file; the file is closed even when this fails. Closing a closed file does nothing.
  hm_core::Result<void> close();

  bool is_open() const { return handle_ >= 0; }
  // The service's own handle (a descriptor, for the POSIX service).
  int handle() const { return handle_; }
  // Gives up the handle without closing it (a forwarding service rebinds files this way).
  int release() {
    service_ = nullptr;
    return std::exchange(handle_, -1);
  }

 private:
  friend hm_core::Result<RangeCopy> clone_range(File& from, std::uint64_t from_offset, File& to,
                                                std::uint64_t to_offset, std::uint64_t length);

  FileService* service_ = nullptr;
  int handle_ = -1;
};

// Puts the `length` bytes of `from` at `from_offset` into `to` at `to_offset` (which grows as
// need be), through the service `to` was opened by, and says how many were cloned and how many
// copied. Where the file system can share blocks between files, the blocks wholly inside the
// range are shared when both offsets sit alike within a block (the same remainder modulo the
// block size); the rest, and everything elsewhere, is copied, in the kernel where it can be. A
// range running past the end of `from` fails before anything is written. With one file as both,
// the two ranges must not overlap.
hm_core::Result<RangeCopy> clone_range(File& from, std::uint64_t from_offset, File& to,
                                       std::uint64_t to_offset, std::uint64_t length);

// Everything from the file's current position to its end.
hm_core::Result<std::string> read_all(File& file);

// Whether a call follows a symbolic link at the last name of its path.
enum class Follow { no, yes };

// A folder held open, so that names below it are looked up from it rather than from the root
// each time, and cannot be moved under the caller by a link swapped in on the way. Move-only;
// closed automatically, through the service that opened it. Not inherited by child processes.
class Folder {
 public:
  Folder() = default;
  Folder(FileService& service, int handle) : service_(&service), handle_(handle) {}
  Folder(Folder&& other) noexcept
      : service_(std::exchange(other.service_, nullptr)),
        handle_(std::exchange(other.handle_, -1)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool is_open() const { return handle_ >= 0; }
  // The service's own handle, for the folder-relative calls of the service that opened it.
  int handle() const { return handle_; }
  // Gives up the handle without closing it (a forwarding service rebinds folders this way).
  int release() {
    service_ = nullptr;
    return std::exchange(handle_, -1);
  }

 private:
  FileService* service_ = nullptr;
  int handle_ = -1;
};

enum class Kind { regular, folder, link, other };

struct Status {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;     // the permission bits, with set-id and sticky (07777)
  std::int64_t modified = 0;  // when the content last changed, in seconds since 1970 UTC
  std::uint32_t owner = 0;    // the owning user's id
};

// A file's bytes mapped into memory read-only: pages are brought in as they are touched and can
// be dropped again by the system, so a file of any size costs no memory of the heap. The bytes
// are those of the file while it is mapped: a file changed meanwhile shows its changes, and one
// cut shorter meanwhile must not be read past its new end. Move-only; unmapped when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(FileService& service, const char* data, std::size_t size)
      : service_(&service), data_(data), size_(size) {}
  Mapping(Mapping&& other) noexcept
      : service_(std::exchange(other.service_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // The mapped bytes; empty for an empty file.
  std::string_view bytes() const { return {data_, size_}; }
  // Gives up the mapping without unmapping it (a forwarding service rebinds mappings this way).
  void release() {
    service_ = nullptr;
    data_ = nullptr;
    size_ = 0;
  }

 private:
  FileService* service_ = nullptr;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A flag of the file system's that keeps an entry as it is, whoever asks (root too): an
// immutable entry cannot be renamed, replaced, removed or changed, nor a folder given or rid of
// names; an append-only one may only grow (a folder: take new names, never lose one). On macOS
// the Finder's "Locked" is such a flag. Not an advisory lock (that is File::try_lock).
enum class Locked { no, immutable, append_only };

struct FolderEntry {
  std::string name;
  Kind kind = Kind::other;  // never followed: a link to a folder is a link
};

class FileService {
 public:
  virtual ~FileService() = default;

  // Primitive calls, answered by the POSIX service (files_posix.cpp); a forwarding service
  // overrides any of these.

  // Opens `path` in `mode`. Fails with the system's reason; a named pipe, a socket or a device
  // at `path` (itself or through links) fails with "not a regular file", without waiting for
  // the other end of a pipe. A folder fails as the system says (at the first read, for reading).
  virtual hm_core::Result<File> open(const std::filesystem::path& path, OpenMode mode) = 0;
  // The calls behind File's members; `handle` is one this service gave out.
  virtual hm_core::Result<std::size_t> read(int handle, std::span<char> buffer) = 0;
  virtual hm_core::Result<std::size_t> read_at(int handle, std::span<char> buffer,
                                               std::uint64_t offset) = 0;
  virtual hm_core::Result<void> write(int handle, std::string_view bytes) = 0;
  virtual hm_core::Result<void> write_at(int handle, std::string_view bytes,
                                         std::uint64_t offset) = 0;
  virtual hm_core::Result<void> set_size(int handle, std::uint64_t size) = 0;
  // The call behind hm_platform::clone_range; `to` is the handle being written.
  virtual hm_core::Result<RangeCopy> clone_range(int from, std::uint64_t from_offset, int to,
                                                 std::uint64_t to_offset, std::uint64_t length) = 0;
  virtual hm_core::Result<void> sync(int handle) = 0;
  virtual hm_core::Result<std::uint64_t> size(int handle) = 0;
  virtual hm_core::Result<bool> try_lock(int handle) = 0;
  virtual hm_core::Result<void> close(int handle) = 0;
  // The calls behind File::status and File::map; `unmap` ends a mapping `map` made (`size` 0
  // for the empty mapping of an empty file, which unmaps nothing).
  virtual hm_core::Result<Status> status_of(int handle) = 0;
  virtual hm_core::Result<Mapping> map(int handle) = 0;
  virtual void unmap(const char* data, std::size_t size) = 0;

  // Flushes the names in `folder` to the disk, making renames and creations in it durable.
  virtual hm_core::Result<void> sync_folder(const std::filesystem::path& folder) = 0;
  // Renames `from` to `to` in one step, replacing a file (or an empty folder, for a folder) there.
  virtual hm_core::Result<void> rename(const std::filesystem::path& from,
                                       const std::filesystem::path& to) = 0;
  // Swaps the two names in one step; both must exist. `is_unsupported` is true of the failure where
  // the file system cannot swap, `is_not_found` where either name is missing.
  virtual hm_core::Result<void> exchange(const std::filesystem::path& first,
                                         const std::filesystem::path& second) = 0;
  // Removes the file or link at `path` (never what a link points to). True when removed, false
  // when nothing was there; any other failure is an error.
  virtual hm_core::Result<bool> remove_file(const std::filesystem::path& path) = 0;
  // Removes the empty folder at `path`; a folder that is not empty is an error (ENOTEMPTY).
  virtual hm_core::Result<void> remove_folder(const std::filesystem::path& path) = 0;
  // Makes the one folder `path` (0777 before the umask); its parent must exist. True when made,
  // false when a folder (or a link to one) was already there; anything else there fails (ENOTDIR).
  virtual hm_core::Result<bool> make_folder(const std::filesystem::path& path) = 0;
  // The status of `path` itself, a link not followed.
  virtual hm_core::Result<Status> status(const std::filesystem::path& path) = 0;
  // The status of what `path` names, links followed.
  virtual hm_core::Result<Status> status_followed(const std::filesystem::path& path) = 0;
  // Whether `path` itself (a link not followed) carries a flag that keeps it as it is, immutable
  // before append-only when both are set. A file system without such flags answers no, and so
  // does an entry that cannot be opened to ask where the file system tells only an open file. A
  // pipe or a device is never opened. Fails with the system's reason when `path` cannot be looked
  // at (`is_not_found` when nothing is there).
  virtual hm_core::Result<Locked> locked(const std::filesystem::path& path) = 0;
  // Gives `path` itself the permission bits `mode` (07777 of it). A link is never followed: its
  // target keeps its mode and the call fails (ELOOP).
  virtual hm_core::Result<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) = 0;
  // The names in `folder`, without "." and "..", in no particular order.
  virtual hm_core::Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) = 0;
  // What the link at `path` points to, as written.
  virtual hm_core::Result<std::filesystem::path> read_link(const std::filesystem::path& path) = 0;
  // Makes a symbolic link at `path` pointing to `target`; nothing may be at `path`.
  virtual hm_core::Result<void> make_link(const std::filesystem::path& target,
                                          const std::filesystem::path& path) = 0;
  // Copies the contents of the regular file `from` into a new file at `to` (0666 before the umask).
  // Whatever was at `to` is removed first, never followed, so a link there is replaced rather than
  // written through. A failure may leave `to` missing or partly written.
  virtual hm_core::Result<void> copy_file(const std::filesystem::path& from,
                                          const std::filesystem::path& to) = 0;

  // Folder-relative calls, resolving, and the open file's mode.
  // `folder` is the handle of a Folder this service gave out; `name` is one name in it, or for
  // open_folder_at and status_at a relative path below it (native form). None changes the working
  // folder or any other process state, so all are safe on any thread.

  // Opens the folder at `path`, links followed.
  virtual hm_core::Result<Folder> open_folder(const std::filesystem::path& path) = 0;
  // Opens the folder `name` below `folder`; with Follow::no a link at its last name fails (ELOOP).
  virtual hm_core::Result<Folder> open_folder_at(int folder, const char* name, Follow follow) = 0;
  // The status of `name` below `folder`. One system call and no allocation when it succeeds.
  virtual hm_core::Result<Status> status_at(int folder, const char* name, Follow follow) = 0;
  // `locked` of `name` below `folder`, a link at its last name not followed. One system call
  // where the file system tells the flags with the status.
  virtual hm_core::Result<Locked> locked_at(int folder, const char* name) = 0;
  // Makes the folder `name` in `folder` with `mode` (before the umask). True when made, false
  // when something was already there.
  virtual hm_core::Result<bool> make_folder_at(int folder, const char* name,
                                               std::uint32_t mode) = 0;
  // Creates the new file `name` in `folder` for writing, with `mode` (before the umask); fails
  // when anything is there (EEXIST), a link included, which is never followed.
  virtual hm_core::Result<File> create_at(int folder, const char* name, std::uint32_t mode) = 0;
  // Opens the file `name` in `folder` for reading, never waiting for a writer (a FIFO opens at
  // once); with Follow::no a link at `name` fails (ELOOP) rather than being followed.
  virtual hm_core::Result<File> open_at(int folder, const char* name, Follow follow) = 0;
  // Removes the file or link `name` in `folder`. True when removed, false when nothing was there.
  virtual hm_core::Result<bool> remove_file_at(int folder, const char* name) = 0;
  // Gives `name` in `folder` itself the permission bits `mode` (07777 of it); a link fails (ELOOP).
  virtual hm_core::Result<void> set_mode_at(int folder, const char* name, std::uint32_t mode) = 0;
  // Makes a symbolic link `name` in `folder` pointing to `target`; nothing may be at `name`.
  virtual hm_core::Result<void> make_link_at(const std::filesystem::path& target, int folder,
                                             const char* name) = 0;
  // The call behind File::set_mode.
  virtual hm_core::Result<void> set_file_mode(int handle, std::uint32_t mode) = 0;
  // `path` made absolute with every link, "." and ".." resolved; every part must exist.
  virtual hm_core::Result<std::filesystem::path> resolve(const std::filesystem::path& path) = 0;

  // Composed calls, built on the primitives (files.cpp), so a forwarding service sees every step.

  // The whole contents of the file at `path`.
  hm_core::Result<std::string> read_file(const std::filesystem::path& path);
  // Removes the file, link or empty folder at `path`, as C's remove does. True when removed,
  // false when nothing was there.
  hm_core::Result<bool> remove(const std::filesystem::path& path);
  // Creates or truncates `path` and writes `bytes`, flushed to the disk first when `durability`
  // is synced. A failure may leave the file partly written.
  hm_core::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                                   Durability durability = Durability::unsynced);
  // Makes `path` and every missing parent (0777 before the umask). A path whose parts exist as
  // folders, or links to folders, is fine; a part that is something else fails (ENOTDIR).
  hm_core::Result<void> make_folders(const std::filesystem::path& path);
  // Removes `path` and, for a folder, everything in it; links are removed, never followed. A path
  // that is not there is fine. The count is the number of entries removed. With `open_up`, each
  // folder is first given its owner's full permissions, so a read-only folder's entries go too
  // for a user who is not root (for what the launcher itself left, never the game's files).
  hm_core::Result<std::uint64_t> remove_tree(const std::filesystem::path& path,
                                             bool open_up = false);
  // Copies `from` into `to` as `ditto` does: folders are made (or merged into where they exist),
  // files copied, symbolic links copied as links, and every copy keeps its source's permission
  // bits. What is at `to` in the way of a copy is replaced, never written through. A failure
  // names the path it happened at ("copying {}").
  hm_core::Result<void> copy_tree(const std::filesystem::path& from,
                                  const std::filesystem::path& to);
  // `path` resolved as far as it exists (its longest existing leading part through `resolve`),
  // the rest appended and the whole lexically normalised: for a path about to be made. A part
  // that cannot be looked at for another reason than its absence fails.
  hm_core::Result<std::filesystem::path> resolve_weakly(const std::filesystem::path& path);
};

// One entry found under a folder by `list_tree`.
struct TreeEntry {
  std::filesystem::path path;  // the folder walked, joined with the entry's path inside it
  Kind kind = Kind::other;     // never followed: a link to a folder is a link
};

// Every entry below `folder` (not `folder` itself) through `files()`, sorted by path, so a folder
// comes before what it holds; links are listed, never walked into. Fails with "listing {}" (the
// folder that could not be listed) over the system's reason.
hm_core::Result<std::vector<TreeEntry>> list_tree(const std::filesystem::path& folder);

// The service of the system this build runs on.
FileService& system_files();

// The process-wide service: `system_files()` unless a ScopedFileService has put another in place.
FileService& files();

// Forwards every primitive call to `target`. Derive from it and override the calls to watch or
// fail; a File opened through the forwarding service calls back into it, so its reads, writes and
// syncs are seen too.
class ForwardingFileService : public FileService {
 public:
  explicit ForwardingFileService(FileService& target) : target_(target) {}

  hm_core::Result<File> open(const std::filesystem::path& path, OpenMode mode) override;
  hm_core::Result<std::size_t> read(int handle, std::span<char> buffer) override;
  hm_core::Result<std::size_t> read_at(int handle, std::span<char> buffer,
                                       std::uint64_t offset) override;
  hm_core::Result<void> write(int handle, std::string_view bytes) override;
  hm_core::Result<void> write_at(int handle, std::string_view bytes, std::uint64_t offset) override;
  hm_core::Result<void> set_size(int handle, std::uint64_t size) override;
  hm_core::Result<RangeCopy> clone_range(int from, std::uint64_t from_offset, int to,
                                         std::uint64_t to_offset, std::uint64_t length) override;
  hm_core::Result<void> sync(int handle) override;
  hm_core::Result<std::uint64_t> size(int handle) override;
  hm_core::Result<bool> try_lock(int handle) override;
  hm_core::Result<void> close(int handle) override;
  hm_core::Result<Status> status_of(int handle) override;
  hm_core::Result<Mapping> map(int handle) override;
  void unmap(const char* data, std::size_t size) override;
  hm_core::Result<void> sync_folder(const std::filesystem::path& folder) override;
  hm_core::Result<void> rename(const std::filesystem::path& from,
                               const std::filesystem::path& to) override;
  hm_core::Result<void> exchange(const std::filesystem::path& first,
                                 const std::filesystem::path& second) override;
  hm_core::Result<bool> remove_file(const std::filesystem::path& path) override;
  hm_core::Result<void> remove_folder(const std::filesystem::path& path) override;
  hm_core::Result<bool> make_folder(const std::filesystem::path& path) override;
  hm_core::Result<Status> status(const std::filesystem::path& path) override;
  hm_core::Result<Status> status_followed(const std::filesystem::path& path) override;
  hm_core::Result<Locked> locked(const std::filesystem::path& path) override;
  hm_core::Result<void> set_mode(const std::filesystem::path& path, std::uint32_t mode) override;
  hm_core::Result<std::vector<FolderEntry>> list(const std::filesystem::path& folder) override;
  hm_core::Result<std::filesystem::path> read_link(const std::filesystem::path& path) override;
  hm_core::Result<void> make_link(const std::filesystem::path& target,
                                  const std::filesystem::path& path) override;
  hm_core::Result<void> copy_file(const std::filesystem::path& from,
                                  const std::filesystem::path& to) override;

  // Folder-relative calls, resolving, and the open file's mode.
  hm_core::Result<Folder> open_folder(const std::filesystem::path& path) override;
  hm_core::Result<Folder> open_folder_at(int folder, const char* name, Follow follow) override;
  hm_core::Result<Status> status_at(int folder, const char* name, Follow follow) override;
  hm_core::Result<Locked> locked_at(int folder, const char* name) override;
  hm_core::Result<bool> make_folder_at(int folder, const char* name, std::uint32_t mode) override;
  hm_core::Result<File> create_at(int folder, const char* name, std::uint32_t mode) override;
  hm_core::Result<File> open_at(int folder, const char* name, Follow follow) override;
  hm_core::Result<bool> remove_file_at(int folder, const char* name) override;
  hm_core::Result<void> set_mode_at(int folder, const char* name, std::uint32_t mode) override;
  hm_core::Result<void> make_link_at(const std::filesystem::path& target, int folder,
                                     const char* name) override;
  hm_core::Result<void> set_file_mode(int handle, std::uint32_t mode) override;
  hm_core::Result<std::filesystem::path> resolve(const std::filesystem::path& path) override;

  FileService& target() { return target_; }

 private:
  FileService& target_;
};

// Puts `service` in place as `files()` for its lifetime, then puts back what was there.
class ScopedFileService {
 public:
  explicit ScopedFileService(FileService& service);
  ~ScopedFileService();
  ScopedFileService(const ScopedFileService&) = delete;
  ScopedFileService& operator=(const ScopedFileService&) = delete;

 private:
  FileService* previous_;
};

}  // namespace hm_platform
