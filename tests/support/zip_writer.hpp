// Zip archives for tests, written entry by entry so a test can make any archive a hostile origin
// could serve: any names, types and order.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hm_testing {

struct ZipEntry {
  std::string name;
  mode_t type = 0100000;  // a regular file (S_IFREG); 0040000 a folder, 0120000 a link
  mode_t perm = 0644;
  std::string data;        // the contents, or a link's target
  mode_t forged_type = 0;  // a type written into the archive's directory after the fact
};

// Writes the entries, in order, into a zip at `path`.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Every entry of the folder `folder` under the top name `top` ("Hollowmere.app"), in name order,
// with its mode; links as links.
std::vector<ZipEntry> entries_of_folder(const std::filesystem::path& folder,
                                        const std::string& top);

}  // namespace hm_testing
