/*
 * Makes a uniquely named folder under the system's temporary folder and deletes it on destruction,
 * with helpers to write and read whole files.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace hm_testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hm-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `pattern` then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a scratch folder";
  // Canonical, so that paths compared in tests match what the code derives.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have left read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // `is_directory` follows links, so links are ruled out: otherwise a folder outside the scratch
    // folder could have its mode changed. A folder is made writable before the iterator steps into
    // it.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An empty file sets the failbit on `s`, but `str()` still returns "".
  s << in.rdbuf();
  return s.str();
}

}  // namespace hm_testing
