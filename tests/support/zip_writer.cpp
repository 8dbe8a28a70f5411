/*
 * Writes zip archives for tests from a list of entries, and builds such a list from a folder on
 * disk. Writing takes two passes: libarchive first produces a normal archive, then the finished
 * bytes are read back and patched for entries that ask for a forged file type. A list made from a
 * folder can go straight to the writer.
 */
#include "support/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "support/temp_dir.hpp"

namespace hm_testing {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  archive* writer = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(writer), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, 946684800, 0);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.data.c_str());
    // Only regular files carry data; a link's target is already set above, so its size is 0.
    archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
    ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (e.type == AE_IFREG && !e.data.empty()) {
      ASSERT_EQ(archive_write_data(writer, e.data.data(), e.data.size()),
                static_cast<la_ssize_t>(e.data.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the central directory, which the patching below searches, so it must come
  // before the file is read back.
  ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
  archive_write_free(writer);

  // Zip keeps a Unix file type in the upper half of the external attributes of the central
  // directory: forge it there, which no honest writer would do for a device.
  std::string bytes = read_file(path);
  for (const auto& e : entries) {
    if (e.forged_type == 0) continue;
    std::size_t at = 0;
    for (;;) {
      at = bytes.find("PK\x01\x02", at);
      ASSERT_NE(at, std::string::npos) << "no directory record for " << e.name;
      // A directory record has 46 fixed bytes before its name; the external attributes sit at
      // offset 38.
      if (bytes.compare(at + 46, e.name.size(), e.name) == 0) break;
      at += 4;
    }
    // For example, type S_IFCHR (0x2000) with perm 0644 (0x1A4) gives 0x21A40000.
    const std::uint32_t attributes = static_cast<std::uint32_t>(e.forged_type | e.perm) << 16;
    std::memcpy(&bytes[at + 38], &attributes, sizeof attributes);  // little-endian host
  }
  write_file(path, bytes);
}

std::vector<ZipEntry> entries_of_folder(const std::filesystem::path& folder,
                                        const std::string& top) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    paths.push_back(e.path());
  }
  // Directory iteration has no set order; sorting makes it repeatable and puts each folder before
  // its contents.
  std::ranges::sort(paths);
  std::vector<ZipEntry> entries{{top + "/", AE_IFDIR, 0755}};
  for (const auto& path : paths) {
    // lstat describes a link itself, so links are stored as links.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    ZipEntry entry{top + "/" + path.lexically_relative(folder).string(), 0,
                   static_cast<mode_t>(status.st_mode & 07777)};
    if (S_ISDIR(status.st_mode)) {
      entry.type = AE_IFDIR;
      entry.name += '/';
    } else if (S_ISLNK(status.st_mode)) {
      entry.type = AE_IFLNK;
      entry.data = std::filesystem::read_symlink(path).string();
    } else {
      entry.type = AE_IFREG;
      entry.data = read_file(path);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace hm_testing
