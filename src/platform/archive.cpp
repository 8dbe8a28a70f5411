#include "platform/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "platform/shared_library.hpp"

namespace hm_platform {
namespace {

using hm_core::Error;
using hm_core::fail;

// libarchive is opened when a bundle is first unpacked, not linked: only a launcher that replaces
// itself needs it, and linking it would load it and the half-dozen compression libraries it
// brings at every start. The functions are reached through these pointers, typed from its header.
// clang-format off
#define HM_ARCHIVE_FUNCTIONS(X) \
  X(entry_filetype) X(entry_hardlink) X(entry_pathname) X(entry_pathname_utf8) X(entry_perm) \
  X(entry_size) X(entry_size_is_set) X(entry_symlink) X(error_string) X(read_data_block) \
  X(read_free) X(read_new) X(read_next_header) X(read_open_filename) X(read_support_format_zip)
// clang-format on
namespace libarchive {
#define HM_POINTER(name) decltype(&::archive_##name) name = nullptr;
HM_ARCHIVE_FUNCTIONS(HM_POINTER)
#undef HM_POINTER

// Opens the library and binds every function above, once per process; fails with
// "{soname} could not be loaded: {reason}" or "{soname} has no {symbol}".
hm_core::Result<void> load() {
  static shared_library::LoadOnce once;
  return once.get([] {
#define HM_SYMBOL(name) \
  shared_library::Symbol{"archive_" #name, reinterpret_cast<void**>(&libarchive::name)},
    const shared_library::Symbol symbols[] = {HM_ARCHIVE_FUNCTIONS(HM_SYMBOL)};
#undef HM_SYMBOL
    return shared_library::bind(HM_LIBARCHIVE_SONAME, symbols);
  });
}
}  // namespace libarchive

struct ReaderDeleter {
  void operator()(archive* a) const { libarchive::read_free(a); }
};

Error library_error(archive* a) {
  const char* text = libarchive::error_string(a);
  return Error(text != nullptr ? text : "the archive library gave no reason");
}

// The components of an entry's name, "." and empty ones left out; refuses what would leave the
// folder by its name alone.
hm_core::Result<std::vector<std::string>> components_of(std::string_view name) {
  if (name.starts_with('/'))
    return fail(fmt::format("{} is an absolute path", hm_core::quoted(name)));
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= name.size()) {
    const std::size_t end = std::min(name.find('/', begin), name.size());
    const std::string_view part = name.substr(begin, end - begin);
    if (part == "..") {
      return fail(
          fmt::format("{} climbs out of the folder it is unpacked into", hm_core::quoted(name)));
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    begin = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += parts[i];
  }
  return text;
}

// Opens the folder that holds the entry's last component, making missing folders on the way.
// Each step is opened without following links, so a link made by an earlier entry (or found in
// the folder) can never carry a write elsewhere.
hm_core::Result<Folder> open_parent(FileService& service, const Folder& root,
                                    const std::vector<std::string>& parts, std::string_view name,
                                    bool make) {
  auto current = service.open_folder_at(root.handle(), ".", Follow::no);
  if (!current) return fail(std::move(current.error()).context("opening the folder"));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* part = parts[i].c_str();
    auto next = service.open_folder_at(current->handle(), part, Follow::no);
    if (!next && is_not_found(next.error()) && make) {
      if (auto made = service.make_folder_at(current->handle(), part, 0755); !made) {
        return fail(
            std::move(made.error()).context(fmt::format("making {}", joined(parts, i + 1))));
      }
      next = service.open_folder_at(current->handle(), part, Follow::no);
    }
    if (!next) {
      auto status = service.status_at(current->handle(), part, Follow::no);
      if (status) {
        if (status->kind == Kind::link) {
          return fail(fmt::format("{} goes through the symbolic link {}", hm_core::quoted(name),
                                  hm_core::quoted(joined(parts, i + 1))));
        }
        if (status->kind != Kind::folder) {
          return fail(fmt::format("{} goes through {}, which is not a folder",
                                  hm_core::quoted(name), hm_core::quoted(joined(parts, i + 1))));
        }
      }
      return fail(std::move(next.error()).context(fmt::format("opening {}", joined(parts, i + 1))));
    }
    current = std::move(next);
  }
  return std::move(*current);
}

// Takes away a file or link already at the name (an archive may hold a name twice); a folder
// there stays and makes the write fail.
void clear_name(FileService& service, const Folder& parent, const char* name) {
  (void)service.remove_file_at(parent.handle(), name);
}

hm_core::Result<void> check_link_target(std::string_view name, std::size_t depth,
                                        std::string_view target) {
  const auto refuse = [&] {
    return fail(fmt::format("{} is a symbolic link to {}, outside the folder it is unpacked into",
                            hm_core::quoted(name), hm_core::quoted(target)));
  };
  if (target.empty() || target.starts_with('/')) return refuse();
  // Climbing is allowed only at the start, from the link's own folder (real folders, `depth`
  // below the top). A ".." after a name could follow another link first and climb from wherever
  // that one leads, which no reading of the names alone can bound.
  std::ptrdiff_t level = static_cast<std::ptrdiff_t>(depth);
  bool named = false;
  std::size_t begin = 0;
  while (begin <= target.size()) {
    const std::size_t end = std::min(target.find('/', begin), target.size());
    const std::string_view part = target.substr(begin, end - begin);
    if (part == "..") {
      if (named || --level < 0) return refuse();
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    begin = end + 1;
  }
  return {};
}

class Unpacker {
 public:
  Unpacker(archive* reader, FileService& service, const Folder& root, UnpackLimits limits)
      : reader_(reader), service_(service), root_(root), limits_(limits) {}

  hm_core::Result<void> entry(archive_entry* entry) {
    if (++entries_ > limits_.entries) {
      return fail(fmt::format("the archive holds more than {} entries", limits_.entries));
    }
    const char* raw = libarchive::entry_pathname(entry);
    if (raw == nullptr) raw = libarchive::entry_pathname_utf8(entry);
    if (raw == nullptr) return fail(Error("an entry has a name that cannot be read"));
    const std::string name = raw;
    auto parts = components_of(name);
    if (!parts) return fail(std::move(parts.error()));
    if (parts->empty()) return {};  // "./" names the folder itself
    if (libarchive::entry_hardlink(entry) != nullptr) {
      return fail(
          fmt::format("{} is a hard link, which a bundle never holds", hm_core::quoted(name)));
    }
    const mode_t type = libarchive::entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return fail(fmt::format("{} is a device, fifo or socket, which a bundle never holds",
                              hm_core::quoted(name)));
    }
    if (type == AE_IFLNK) {
      const char* target = libarchive::entry_symlink(entry);
      if (auto ok = check_link_target(name, parts->size() - 1, target ? target : ""); !ok) {
        return ok;
      }
    }
    auto parent = open_parent(service_, root_, *parts, name, true);
    if (!parent) return fail(std::move(parent.error()));
    const char* last = parts->back().c_str();
    const mode_t permissions = libarchive::entry_perm(entry) & 0777;

    if (type == AE_IFDIR) {
      if (auto made = service_.make_folder_at(parent->handle(), last, 0700); !made) {
        return fail(std::move(made.error()).context(fmt::format("making {}", name)));
      }
      // Modes last, so that a folder without write permission can still be filled first.
      folders_.push_back({std::move(*parts), permissions});
      return {};
    }
    if (type == AE_IFLNK) {
      clear_name(service_, *parent, last);
      if (auto linked =
              service_.make_link_at(libarchive::entry_symlink(entry), parent->handle(), last);
          !linked) {
        return fail(std::move(linked.error()).context(fmt::format("linking {}", name)));
      }
      return {};
    }
    return file(entry, name, *parent, last, permissions);
  }

  // Gives the folders their modes, deepest first.
  hm_core::Result<void> finish() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      auto parent =
          open_parent(service_, root_, it->parts, joined(it->parts, it->parts.size()), false);
      if (!parent) return fail(std::move(parent.error()));
      auto moded = service_.set_mode_at(parent->handle(), it->parts.back().c_str(), it->mode);
      // A later entry of the same name may have left a link there, whose mode is not ours to set.
      if (!moded && moded.error().system_code() != ELOOP &&
          moded.error().system_code() != EOPNOTSUPP) {
        return fail(std::move(moded.error())
                        .context(fmt::format("setting the mode of {}",
                                             joined(it->parts, it->parts.size()))));
      }
    }
    return {};
  }

 private:
  struct FolderMode {
    std::vector<std::string> parts;
    mode_t mode;
  };

  hm_core::Result<void> file(archive_entry* entry, const std::string& name, const Folder& parent,
                             const char* last, mode_t permissions) {
    clear_name(service_, parent, last);
    auto out = service_.create_at(parent.handle(), last, 0600);
    if (!out) return fail(std::move(out.error()).context(fmt::format("creating {}", name)));
    // The file is written in order; a block that starts further on (a hole) is filled with
    // zeros up to it.
    std::uint64_t position = 0;
    const bool sized = libarchive::entry_size_is_set(entry) != 0;
    const auto stated = static_cast<std::uint64_t>(libarchive::entry_size(entry));
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = libarchive::read_data_block(reader_, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) {
        return fail(
            library_error(reader_).context(fmt::format("reading {}", hm_core::quoted(name))));
      }
      const auto end = static_cast<std::uint64_t>(offset) + size;
      if (sized && end > stated) {
        return fail(fmt::format("{} holds more than the {} bytes it says it has",
                                hm_core::quoted(name), stated));
      }
      total_ += size;
      if (total_ > limits_.total_bytes) {
        return fail(fmt::format("the archive unpacks to more than {} bytes", limits_.total_bytes));
      }
      const auto start = static_cast<std::uint64_t>(offset);
      if (start < position) {
        return fail(fmt::format("{} holds its bytes out of order", hm_core::quoted(name)));
      }
      if (start > position) {
        const std::string zeros(static_cast<std::size_t>(std::min<std::uint64_t>(
                                    start - position, std::uint64_t{1} << 20)),
                                '\0');
        while (position < start) {
          const auto piece = std::min<std::uint64_t>(start - position, zeros.size());
          if (auto wrote = out->write(std::string_view(zeros.data(), piece)); !wrote) {
            return fail(std::move(wrote.error()).context(fmt::format("writing {}", name)));
          }
          position += piece;
        }
      }
      if (auto wrote = out->write(std::string_view(static_cast<const char*>(block), size));
          !wrote) {
        return fail(std::move(wrote.error()).context(fmt::format("writing {}", name)));
      }
      position += size;
    }
    if (auto moded = out->set_mode(permissions); !moded) {
      return fail(std::move(moded.error()).context(fmt::format("setting the mode of {}", name)));
    }
    if (auto closed = out->close(); !closed) {
      return fail(std::move(closed.error()).context(fmt::format("writing {}", name)));
    }
    return {};
  }

  archive* reader_;
  FileService& service_;
  const Folder& root_;
  UnpackLimits limits_;
  std::uint64_t entries_ = 0;
  std::uint64_t total_ = 0;
  std::vector<FolderMode> folders_;
};

using Reader = std::unique_ptr<archive, ReaderDeleter>;

hm_core::Result<Reader> open_zip(const std::filesystem::path& archive_path) {
  Reader reader(libarchive::read_new());
  if (!reader) return fail(Error("the archive library is out of memory"));
  libarchive::read_support_format_zip(reader.get());
  if (libarchive::read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return fail(library_error(reader.get()));
  }
  return reader;
}

// Adds up the sizes the entries state, reading their headers alone (a zip's directory gives
// every size up front), so that an archive that cannot fit is refused before a byte is
// written. The unpacking holds each entry to its stated size, so the sum bounds what it writes.
hm_core::Result<void> check_stated_sizes(const std::filesystem::path& archive_path,
                                         const std::filesystem::path& into,
                                         const UnpackLimits& limits) {
  auto reader = open_zip(archive_path);
  if (!reader) return fail(std::move(reader.error()));
  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = libarchive::read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(library_error(reader->get()));
    if (++entries > limits.entries) {
      return fail(fmt::format("the archive holds more than {} entries", limits.entries));
    }
    if (libarchive::entry_filetype(entry) == AE_IFREG &&
        libarchive::entry_size_is_set(entry) != 0 && libarchive::entry_size(entry) > 0) {
      const auto size = static_cast<std::uint64_t>(libarchive::entry_size(entry));
      total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
    }
  }
  if (total > limits.total_bytes) {
    return fail(
        fmt::format("the archive's entries add up to {} bytes, more than the {} bytes it "
                    "may unpack to",
                    total, limits.total_bytes));
  }
  if (total > limits.room) {
    return fail(
        fmt::format("the archive's entries add up to {} bytes, and {} has only {} bytes "
                    "free",
                    total, into.string(), limits.room));
  }
  return {};
}

hm_core::Result<void> unpack(const std::filesystem::path& archive_path,
                             const std::filesystem::path& into, UnpackLimits limits) {
  if (auto loaded = libarchive::load(); !loaded) return loaded;
  FileService& service = files();
  auto root = service.open_folder(into);
  if (!root) {
    return fail(std::move(root.error()).context(fmt::format("opening {}", into.string())));
  }
  if (auto fits = check_stated_sizes(archive_path, into, limits); !fits) return fits;
  auto opened = open_zip(archive_path);
  if (!opened) return fail(std::move(opened.error()));
  Reader reader = std::move(*opened);
  Unpacker unpacker(reader.get(), service, *root, limits);
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = libarchive::read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning (a name in another character set, say) still gives a usable entry.
    if (status < ARCHIVE_WARN) return fail(library_error(reader.get()));
    if (auto done = unpacker.entry(entry); !done) return done;
  }
  return unpacker.finish();
}

}  // namespace

hm_core::Result<void> unpack_zip(const std::filesystem::path& archive,
                                 const std::filesystem::path& into, UnpackLimits limits) {
  auto unpacked = unpack(archive, into, limits);
  if (!unpacked) {
    return fail(std::move(unpacked.error()).context(fmt::format("unpacking {}", archive.string())));
  }
  return {};
}

}  // namespace hm_platform
