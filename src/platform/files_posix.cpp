// The POSIX file service: the one class that calls the system for files, folders, links and
// mappings. What is built from its primitives, the forwarding base and the process-wide accessor
// are in files.cpp; files.hpp is the interface.
//
// Sections: helpers (a status from `stat`, whole writes, copying and cloning a range, the flags
// that lock an entry), the service itself, and `system_files`.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/files.hpp"

namespace hm_platform {

using hm_core::fail;
using hm_core::Result;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

auto failure() { return fail(hm_core::system_error(errno)); }

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

Status status_from(const struct stat& st) {
  return Status{kind_of(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                static_cast<std::uint32_t>(st.st_mode & 07777),
                static_cast<std::int64_t>(st.st_mtim.tv_sec),
                static_cast<std::uint32_t>(st.st_uid)};
}

// Writes all of `bytes` at the file's position, or at `offset` when one is given, repeating
// writes cut short or interrupted by a signal.
bool write_all(int fd, const char* bytes, std::size_t size,
               std::optional<std::uint64_t> offset = std::nullopt) {
  while (size > 0) {
    const ssize_t wrote =
        offset ? ::pwrite(fd, bytes, size, static_cast<off_t>(*offset)) : ::write(fd, bytes, size);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (wrote == 0) {
      errno = EIO;
      return false;
    }
    bytes += wrote;
    size -= static_cast<std::size_t>(wrote);
    if (offset) *offset += static_cast<std::uint64_t>(wrote);
  }
  return true;
}

// A range to copy from a file that has fewer bytes than the range asks for (cut shorter on the
// way, or asked for wrongly).
auto range_past_the_end() {
  return fail(hm_core::Error("the range runs past the end of the file it is taken from"));
}

// Copies `length` bytes from `from` at `in` to `to` at `out`: in the kernel where it can (which,
// on a file system that clones, may share the blocks after all), else through a buffer.
Result<void> copy_range(int from, std::uint64_t in, int to, std::uint64_t out,
                        std::uint64_t length) {
#if defined(__linux__)
  while (length > 0) {
    auto in_at = static_cast<loff_t>(in);
    auto out_at = static_cast<loff_t>(out);
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    const ssize_t copied = ::copy_file_range(from, &in_at, to, &out_at, piece, 0);
    if (copied > 0) {
      in += static_cast<std::uint64_t>(copied);
      out += static_cast<std::uint64_t>(copied);
      length -= static_cast<std::uint64_t>(copied);
      continue;
    }
    if (copied == 0) return range_past_the_end();
    if (errno == EINTR) continue;
    // Across file systems on older kernels, or a file system that does not offer it: the
    // buffer below, from wherever the copy now stands.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return failure();
    }
    break;
  }
#endif
  if (length == 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 20)));
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t got = ::pread(from, buffer.data(), want, static_cast<off_t>(in));
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure();
    }
    if (got == 0) return range_past_the_end();
    if (!write_all(to, buffer.data(), static_cast<std::size_t>(got), out)) return failure();
    in += static_cast<std::uint64_t>(got);
    out += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  return {};
}

// Shares the blocks wholly inside the range with the file they come from, where the file system
// can, and copies the rest: blocks can only be shared whole, at the same place within a block on
// both sides.
Result<RangeCopy> clone_or_copy(int from, std::uint64_t in, int to, std::uint64_t out,
                                std::uint64_t length) {
  struct stat st {};
  if (::fstat(from, &st) != 0) return failure();
  const auto source_size = static_cast<std::uint64_t>(st.st_size);
  if (in > source_size || length > source_size - in) return range_past_the_end();
  if (out > static_cast<std::uint64_t>(LLONG_MAX) - length) {
    return fail(hm_core::system_error(EFBIG));
  }
  RangeCopy done;
  if (length == 0) return done;
#if defined(__linux__)
  struct statfs system {};
  if (::fstatfs(to, &system) == 0 && system.f_bsize > 0) {
    const auto block = static_cast<std::uint64_t>(system.f_bsize);
    const std::uint64_t head = (block - in % block) % block;
    if (in % block == out % block && head < length) {
      const std::uint64_t middle = (length - head) / block * block;
      file_clone_range clone{};
      clone.src_fd = from;
      clone.src_offset = in + head;
      clone.src_length = middle;
      clone.dest_offset = out + head;
      // Any refusal (a file system that cannot, two file systems, a misfit the kernel sees
      // otherwise) leaves the bytes to be copied; a failure that is the disk's own meets the
      // copy too.
      if (middle > 0 && ::ioctl(to, FICLONERANGE, &clone) == 0) {
        if (auto copied = copy_range(from, in, to, out, head); !copied)
          return fail(std::move(copied.error()));
        const std::uint64_t tail = length - head - middle;
        if (auto copied = copy_range(from, in + head + middle, to, out + head + middle, tail);
            !copied) {
          return fail(std::move(copied.error()));
        }
        done.cloned = middle;
        done.copied = head + tail;
        return done;
      }
    }
  }
#endif
  if (auto copied = copy_range(from, in, to, out, length); !copied)
    return fail(std::move(copied.error()));
  done.copied = length;
  return done;
}

// What `open` answers for a path that is there but is no file: a named pipe, a socket, a device.
auto not_a_regular_file() { return fail(hm_core::Error("not a regular file")); }

// Whether `path` names a pipe, a socket or a device, links followed.
bool is_special(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

// The flag keeping `name` in `folder` (a descriptor, or AT_FDCWD) as it is; a link is never
// followed.
Result<Locked> flag_of(int folder, const char* name) {
#if defined(__APPLE__)
  struct stat st {};
  if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure();
  if ((st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE)) != 0) return Locked::immutable;
  if ((st.st_flags & (UF_APPEND | SF_APPEND)) != 0) return Locked::append_only;
  return Locked::no;
#else
  // statx tells the flags with the status, in one call and without opening anything, on the
  // file systems that keep them (ext4, XFS, Btrfs, tmpfs...).
  struct statx st {};
  mode_t mode = 0;
  if (::statx(folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) == 0) {
    constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((st.stx_attributes_mask & kBoth) == kBoth) {
      if ((st.stx_attributes & STATX_ATTR_IMMUTABLE) != 0) return Locked::immutable;
      if ((st.stx_attributes & STATX_ATTR_APPEND) != 0) return Locked::append_only;
      return Locked::no;
    }
    mode = st.stx_mode;
  } else {
    if (errno != ENOSYS) return failure();
    struct stat plain {};  // a kernel, or a sandbox, without statx
    if (::fstatat(folder, name, &plain, AT_SYMLINK_NOFOLLOW) != 0) return failure();
    mode = plain.st_mode;
  }
  // A file system that does not say so there may still answer an open file. Only files and
  // folders are opened to ask (never waiting, as a pipe would, nor taking a terminal); a link
  // cannot be opened, and carries no flags of its own.
  if (!S_ISREG(mode) && !S_ISDIR(mode)) return Locked::no;
  const Descriptor fd(
      ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return failure();
    return Locked::no;  // not this user's to open: the change itself will tell
  }
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    if (errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL ||
        errno == ENOSYS) {
      return Locked::no;  // a file system without the flags
    }
    return failure();
  }
  if ((flags & FS_IMMUTABLE_FL) != 0) return Locked::immutable;
  if ((flags & FS_APPEND_FL) != 0) return Locked::append_only;
  return Locked::no;
#endif
}

// ---------------------------------------------------------------------------------------------
// The service

class PosixFiles final : public FileService {
 public:
  Result<File> open(const fs::path& path, OpenMode mode) override {
    // Opened without waiting, so a named pipe put where a file belongs cannot hold the open (or,
    // for reading, the first read) until something comes to its other end; what was opened is
    // then judged as it is, not as its name looked a moment before.
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
      case OpenMode::read:
        flags |= O_RDONLY;
        break;
      case OpenMode::create:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::append:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
      case OpenMode::update:
        flags |= O_RDWR | O_CREAT;
        break;
    }
    Descriptor fd;
    for (;;) {
      fd.reset(::open(path.c_str(), flags, 0666));
      if (fd.get() >= 0) break;
      const int code = errno;
      if (code == EINTR) continue;
      // A pipe with nothing reading it, or a socket, is turned away before it is opened at all.
      if (code == ENXIO && is_special(path)) return not_a_regular_file();
      return fail(hm_core::system_error(code));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure();
    // A folder fails as the system fails it: at this open for writing, at the first read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_a_regular_file();
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return failure();
    return File(*this, fd.release());
  }

  Result<std::size_t> read(int handle, std::span<char> buffer) override {
    for (;;) {
      const ssize_t got = ::read(handle, buffer.data(), buffer.size());
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return failure();
    }
  }

  Result<std::size_t> read_at(int handle, std::span<char> buffer, std::uint64_t offset) override {
    for (;;) {
      const ssize_t got = ::pread(handle, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return failure();
    }
  }

  Result<void> write(int handle, std::string_view bytes) override {
    if (!write_all(handle, bytes.data(), bytes.size())) return failure();
    return {};
  }

  Result<void> write_at(int handle, std::string_view bytes, std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - bytes.size()) {
      return fail(hm_core::system_error(EFBIG));
    }
    if (!write_all(handle, bytes.data(), bytes.size(), offset)) return failure();
    return {};
  }

  Result<void> set_size(int handle, std::uint64_t size) override {
    if (size > static_cast<std::uint64_t>(LLONG_MAX)) return fail(hm_core::system_error(EFBIG));
    for (;;) {
      if (::ftruncate(handle, static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return failure();
    }
  }

  Result<RangeCopy> clone_range(int from, std::uint64_t from_offset, int to,
                                std::uint64_t to_offset, std::uint64_t length) override {
    return clone_or_copy(from, from_offset, to, to_offset, length);
  }

  Result<void> sync(int handle) override {
    if (::fsync(handle) != 0) return failure();
    return {};
  }

  Result<std::uint64_t> size(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return failure();
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<bool> try_lock(int handle) override {
    for (;;) {
      if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno == EWOULDBLOCK) return false;
      if (errno != EINTR) return failure();
    }
  }

  Result<void> close(int handle) override {
    // Linux frees the descriptor even when close fails, so it is never tried twice.
    if (::close(handle) != 0) return failure();
    return {};
  }

  Result<Status> status_of(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return failure();
    return status_from(st);
  }

  Result<Mapping> map(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return failure();
    if (st.st_size <= 0) return Mapping(*this, nullptr, 0);  // nothing to map, and mmap refuses 0
    if (static_cast<std::uint64_t>(st.st_size) > SIZE_MAX)
      return fail(hm_core::system_error(EFBIG));
    const auto size = static_cast<std::size_t>(st.st_size);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, handle, 0);
    if (data == MAP_FAILED) return failure();
    return Mapping(*this, static_cast<const char*>(data), size);
  }

  void unmap(const char* data, std::size_t size) override {
    if (size > 0) ::munmap(const_cast<char*>(data), size);
  }

  Result<void> sync_folder(const fs::path& folder) override {
    const auto& name = folder.empty() ? fs::path(".") : folder;
    const Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failure();
    if (::fsync(fd.get()) != 0) return failure();
    return {};
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return failure();
    return {};
  }

  Result<void> exchange(const fs::path& first, const fs::path& second) override {
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) {
      return failure();
    }
    return {};
  }

  Result<bool> remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return failure();
  }

  Result<void> remove_folder(const fs::path& path) override {
    if (::rmdir(path.c_str()) != 0) return failure();
    return {};
  }

  Result<bool> make_folder(const fs::path& path) override {
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    if (errno != EEXIST) return failure();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    return fail(hm_core::system_error(ENOTDIR));
  }

  Result<Status> status(const fs::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return failure();
    return status_from(st);
  }

  Result<Status> status_followed(const fs::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure();
    return status_from(st);
  }

  Result<Locked> locked(const fs::path& path) override { return flag_of(AT_FDCWD, path.c_str()); }

  Result<void> set_mode(const fs::path& path, std::uint32_t mode) override {
    return set_mode_at(AT_FDCWD, path.c_str(), mode);
  }

  Result<std::vector<FolderEntry>> list(const fs::path& folder) override {
    const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return failure();
    const int own = ::dup(fd.get());
    if (own < 0) return failure();
    DIR* dir = ::fdopendir(own);
    if (dir == nullptr) {
      const int code = errno;
      ::close(own);
      return fail(hm_core::system_error(code));
    }
    std::vector<FolderEntry> entries;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      Kind kind = Kind::other;
      switch (entry->d_type) {
        case DT_REG:
          kind = Kind::regular;
          break;
        case DT_DIR:
          kind = Kind::folder;
          break;
        case DT_LNK:
          kind = Kind::link;
          break;
        case DT_UNKNOWN: {
          // Some file systems do not say: ask for the entry's own status.
          struct stat st {};
          if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            kind = kind_of(st.st_mode);
          }
          break;
        }
        default:
          break;
      }
      entries.push_back(FolderEntry{std::string(name), kind});
    }
    const int code = errno;
    ::closedir(dir);
    if (code != 0) return fail(hm_core::system_error(code));
    return entries;
  }

  Result<fs::path> read_link(const fs::path& path) override {
    std::string buffer(256, '\0');
    for (;;) {
      const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (length < 0) return failure();
      // A result that fills the buffer may have been cut short: try again with more room.
      if (static_cast<std::size_t>(length) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(length));
        return fs::path(std::move(buffer));
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  Result<void> make_link(const fs::path& target, const fs::path& path) override {
    if (::symlink(target.c_str(), path.c_str()) != 0) return failure();
    return {};
  }

  Result<void> copy_file(const fs::path& from, const fs::path& to) override {
    const Descriptor source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0) return failure();
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return failure();
    Descriptor target(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (target.get() < 0) return failure();

    // The kernel copies without passing the bytes through this process where it can.
    bool in_kernel = true;
    for (;;) {
      if (in_kernel) {
        const ssize_t copied = ::copy_file_range(source.get(), nullptr, target.get(), nullptr,
                                                 std::size_t{1} << 30, 0);
        if (copied > 0) continue;
        if (copied == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
          return failure();
        }
        in_kernel = false;  // and carry on from wherever the offsets now stand
      }
      std::vector<char> buffer(std::size_t{1} << 20);
      for (;;) {
        const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
          if (errno == EINTR) continue;
          return failure();
        }
        if (got == 0) break;
        if (!write_all(target.get(), buffer.data(), static_cast<std::size_t>(got)))
          return failure();
      }
      break;
    }
    if (::close(target.release()) != 0) return failure();
    return {};
  }

  Result<Folder> open_folder(const fs::path& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure();
    return Folder(*this, fd);
  }

  Result<Folder> open_folder_at(int folder, const char* name, Follow follow) override {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow == Follow::no ? O_NOFOLLOW : 0);
    const int fd = ::openat(folder, name, flags);
    if (fd < 0) return failure();
    return Folder(*this, fd);
  }

  Result<Status> status_at(int folder, const char* name, Follow follow) override {
    struct stat st {};
    const int flags = follow == Follow::no ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(folder, name, &st, flags) != 0) return failure();
    return status_from(st);
  }

  Result<Locked> locked_at(int folder, const char* name) override { return flag_of(folder, name); }

  Result<bool> make_folder_at(int folder, const char* name, std::uint32_t mode) override {
    if (::mkdirat(folder, name, static_cast<mode_t>(mode & 07777)) == 0) return true;
    if (errno == EEXIST) return false;
    return failure();
  }

  Result<File> create_at(int folder, const char* name, std::uint32_t mode) override {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (;;) {
      const int fd = ::openat(folder, name, kFlags, static_cast<mode_t>(mode & 07777));
      if (fd >= 0) return File(*this, fd);
      if (errno != EINTR) return failure();
    }
  }

  Result<File> open_at(int folder, const char* name, Follow follow) override {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow == Follow::no ? O_NOFOLLOW : 0);
    for (;;) {
      const int fd = ::openat(folder, name, flags);
      if (fd >= 0) return File(*this, fd);
      if (errno != EINTR) return failure();
    }
  }

  Result<bool> remove_file_at(int folder, const char* name) override {
    if (::unlinkat(folder, name, 0) == 0) return true;
    if (errno == ENOENT) return false;
    return failure();
  }

  Result<void> set_mode_at(int folder, const char* name, std::uint32_t mode) override {
    const auto bits = static_cast<mode_t>(mode & 07777);
    if (::fchmodat(folder, name, bits, AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != EOPNOTSUPP && errno != ENOTSUP) return failure();
    // Refused for a link, or not offered at all (the C library needs /proc for it): a link is
    // never changed through, anything else is changed as it stands.
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure();
    if (S_ISLNK(st.st_mode)) return fail(hm_core::system_error(ELOOP));
    if (::fchmodat(folder, name, bits, 0) != 0) return failure();
    return {};
  }

  Result<void> make_link_at(const fs::path& target, int folder, const char* name) override {
    if (::symlinkat(target.c_str(), folder, name) != 0) return failure();
    return {};
  }

  Result<void> set_file_mode(int handle, std::uint32_t mode) override {
    if (::fchmod(handle, static_cast<mode_t>(mode & 07777)) != 0) return failure();
    return {};
  }

  Result<fs::path> resolve(const fs::path& path) override {
    // realpath allocates its answer when given no buffer, so no length limit is assumed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return failure();
    fs::path whole(resolved);
    std::free(resolved);
    return whole;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The process-wide POSIX service

FileService& system_files() {
  static PosixFiles service;
  return service;
}

}  // namespace hm_platform
