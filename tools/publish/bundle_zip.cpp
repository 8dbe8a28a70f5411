/*
 * Packs a folder tree into one zip archive through libarchive, under a top-level name the caller
 * chooses. zip_bundle lists the tree, opens the archive file and registers an Output with
 * libarchive, then calls add_entry for the bundle folder and for each listed path. Contents travel
 * from the source file through add_entry's buffer into libarchive, which hands finished blocks to
 * Output::write. Output also carries the first file failure back to zip_bundle, so it has to
 * outlive the archive handle. The first failure ends the work and is returned with the paths
 * involved.
 */
#include "bundle_zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace hm_publish {
namespace {

using hm_core::Error;

// 2000-01-01T00:00:00Z: zip times cannot go before 1980, and a fixed time keeps archives equal.
constexpr time_t kFixedTime = 946684800;

// Freeing a handle that is still open closes it first, so on an early return this can still call
// Output::close.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The text belongs to the handle, so this has to run before the handle is freed. libarchive gives
// null when it recorded no reason.
Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "the archive library gave no reason");
}

// The archive file, written through the file service. The archive library calls back with each
// block; the first failure is kept here, since the library's own text would lose its reason.
struct Output {
  hm_platform::File file;
  std::optional<Error> failure;

  // `self` is the Output registered in archive_write_open. A negative return tells libarchive the
  // block was not written.
  static la_ssize_t write(archive* a, void* self, const void* bytes, size_t length) {
    auto& output = *static_cast<Output*>(self);
    auto wrote = output.file.write(std::string_view(static_cast<const char*>(bytes), length));
    if (!wrote) {
      output.failure = std::move(wrote.error());
      // The "%s" keeps a percent sign in the message, as a path may hold, from being read as a
      // format.
      archive_set_error(a, output.failure->system_code(), "%s",
                        output.failure->to_string().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(length);
  }
  static int close(archive* a, void* self) {
    auto& output = *static_cast<Output*>(self);
    // Nothing is left to do when the file is already closed, so a repeated close succeeds.
    if (!output.file.is_open()) return ARCHIVE_OK;
    if (auto closed = output.file.close(); !closed) {
      // An earlier write failure is the cause, so it is kept over the close's own. Either way
      // `failure` is set for the lines below.
      if (!output.failure) output.failure = std::move(closed.error());
      archive_set_error(a, output.failure->system_code(), "%s",
                        output.failure->to_string().c_str());
      return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
  }
};

// Reads from `path` but stores the entry under `name`. The header goes first, and only a regular
// file has contents after it.
hm_core::Result<void> add_entry(archive* a, const std::filesystem::path& path,
                                const std::string& name) {
  using hm_platform::Kind;
  auto& files = hm_platform::files();
  const auto status = files.status(path);
  if (!status) {
    return hm_core::fail(status.error().context(fmt::format("reading {}", path.native())));
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_perm(entry.get(), status->mode);
  archive_entry_set_mtime(entry.get(), kFixedTime, 0);
  // Owner and group are fixed, so the archive does not vary with the account that builds it.
  archive_entry_set_uid(entry.get(), 0);
  archive_entry_set_gid(entry.get(), 0);

  std::string link;
  if (status->kind == Kind::folder) {
    archive_entry_set_filetype(entry.get(), AE_IFDIR);
    archive_entry_set_size(entry.get(), 0);
  } else if (status->kind == Kind::link) {
    auto target = files.read_link(path);
    if (!target) {
      return hm_core::fail(target.error().context(fmt::format("reading {}", path.native())));
    }
    link = target->native();
    archive_entry_set_filetype(entry.get(), AE_IFLNK);
    archive_entry_set_symlink(entry.get(), link.c_str());
    archive_entry_set_size(entry.get(), 0);
  } else if (status->kind == Kind::regular) {
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(status->size));
  } else {
    return hm_core::fail(fmt::format(
        "{} is neither a file, a folder nor a symbolic link, and a bundle holds only those",
        path.native()));
  }

  // Anything but ARCHIVE_OK fails, so a mere warning from libarchive stops the zipping too.
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return hm_core::fail(archive_error(a).context(fmt::format("adding {}", path.native())));
  }
  if (status->kind != Kind::regular) return {};

  auto file = files.open(path, hm_platform::OpenMode::read);
  if (!file) {
    return hm_core::fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  // Contents pass through in pieces of at most 1 MiB (1 << 20 bytes), so a large file is not held
  // in memory whole.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) {
      return hm_core::fail(
          std::move(got.error()).context(fmt::format("reading {}", path.native())));
    }
    // Zero bytes read means the end of the file; an empty file returns here on the first pass.
    if (*got == 0) return {};
    // A short count is a failure as well as a negative one, since part of the piece would be
    // absent from the archive.
    if (archive_write_data(a, buffer.data(), *got) != static_cast<la_ssize_t>(*got)) {
      return hm_core::fail(archive_error(a).context(fmt::format("adding {}", path.native())));
    }
  }
}

}  // namespace

hm_core::Result<void> zip_bundle(const std::filesystem::path& bundle, std::string_view top,
                                 const std::filesystem::path& archive_path) {
  auto wrap = [&](Error error) {
    return hm_core::fail(std::move(error).context(
        fmt::format("zipping {} into {}", bundle.native(), archive_path.native())));
  };

  if (auto found = hm_platform::files().status_followed(bundle);
      !found || found->kind != hm_platform::Kind::folder) {
    return wrap(Error(fmt::format("{} is not a folder", bundle.native())));
  }
  // In name order, so the archive does not depend on the order folders list their entries.
  auto entries = hm_platform::list_tree(bundle);
  if (!entries) return wrap(std::move(entries.error()));

  Output output;
  // The tree is listed before this creates the file, so a new archive placed inside the bundle is
  // not among its own entries.
  auto opened = hm_platform::files().open(archive_path, hm_platform::OpenMode::create);
  if (!opened) {
    return wrap(
        std::move(opened.error()).context(fmt::format("creating {}", archive_path.native())));
  }
  output.file = std::move(*opened);
  // The library's failures name no file; a failure of the file itself says what it was doing.
  const auto archive_failure = [&](archive* a) {
    // Moves the failure out, so callers return straight after and do not ask twice.
    if (output.failure) {
      return wrap(
          std::move(*output.failure).context(fmt::format("writing {}", archive_path.native())));
    }
    return wrap(archive_error(a));
  };
  // Declared after `output`, so the library is done with it (closing it on failure) first.
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  // No padding after the last block, as for any archive written to a regular file.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &output, nullptr, &Output::write, &Output::close) != ARCHIVE_OK) {
    return archive_failure(a.get());
  }
  const auto add = [&](const std::filesystem::path& path,
                       const std::string& name) -> hm_core::Result<void> {
    auto added = add_entry(a.get(), path, name);
    // With a file failure recorded, add_entry's error holds only libarchive's copy of it, so the
    // original is reported instead.
    if (!added && output.failure) return archive_failure(a.get());
    if (!added) return wrap(std::move(added.error()));
    return {};
  };
  // The bundle folder gets its own entry ahead of its contents, carrying its mode.
  if (auto added = add(bundle, std::string(top) + "/"); !added) return added;
  for (const auto& [path, kind] : *entries) {
    // With top "Game" and bundle /out/b, the file /out/b/data/x becomes "Game/data/x", and the
    // folder /out/b/data becomes "Game/data/".
    std::string name = std::string(top) + "/" + path.lexically_relative(bundle).generic_string();
    if (kind == hm_platform::Kind::folder) name += "/";
    if (auto added = add(path, name); !added) return added;
  }
  // Closing writes the zip's central directory and closes the file. It is done here because the
  // deleter discards the result, which would hide a failure in these last writes.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get());
  return {};
}

}  // namespace hm_publish
