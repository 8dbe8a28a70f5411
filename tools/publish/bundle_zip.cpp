#include "bundle_zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/files.hpp"

namespace hm_publish {
namespace {

using hm_core::Error;

// 2000-01-01T00:00:00Z: zip times cannot go before 1980, and a fixed time keeps archives equal.
constexpr time_t kFixedTime = 946684800;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

Error archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "the archive library gave no reason");
}

// Every entry below `bundle`, in name order, so the archive does not depend on directory order.
hm_core::Result<std::vector<std::filesystem::path>> entries_of(
    const std::filesystem::path& bundle) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(bundle, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec)
    return hm_core::fail(hm_core::system_error(fmt::format("listing {}", bundle.native()), ec));
  std::ranges::sort(entries);
  return entries;
}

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

  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return hm_core::fail(archive_error(a).context(fmt::format("adding {}", path.native())));
  }
  if (status->kind != Kind::regular) return {};

  auto file = files.open(path, hm_platform::OpenMode::read);
  if (!file) {
    return hm_core::fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    auto got = file->read(buffer);
    if (!got) {
      return hm_core::fail(
          std::move(got.error()).context(fmt::format("reading {}", path.native())));
    }
    if (*got == 0) return {};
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

  std::error_code ec;
  if (!std::filesystem::is_directory(bundle, ec)) {
    return wrap(Error(fmt::format("{} is not a folder", bundle.native())));
  }
  auto entries = entries_of(bundle);
  if (!entries) return wrap(std::move(entries.error()));

  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), archive_path.c_str()) != ARCHIVE_OK) {
    return wrap(archive_error(a.get()));
  }
  if (auto added = add_entry(a.get(), bundle, std::string(top) + "/"); !added) {
    return wrap(std::move(added.error()));
  }
  for (const auto& path : *entries) {
    std::string name = std::string(top) + "/" + path.lexically_relative(bundle).generic_string();
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) name += "/";
    if (auto added = add_entry(a.get(), path, name); !added) return wrap(std::move(added.error()));
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return wrap(archive_error(a.get()));
  return {};
}

}  // namespace hm_publish
