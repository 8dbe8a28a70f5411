// A launcher bundle laid out for a release to name, as the build lays out its own.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace hm_testing {

// The launcher `program` as the bundle folder/Hollowmere.app, with `stamp` appended to its
// executable (the same program, other bytes, so another digest; none keeps its digest) and in
// its Info.plist. Returns the bundle's path.
inline std::filesystem::path make_bundle(const std::filesystem::path& folder,
                                         const std::filesystem::path& program,
                                         const std::string& stamp) {
  namespace fs = std::filesystem;
  const fs::path executable = folder / "Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  fs::create_directories(executable.parent_path());
  fs::copy_file(program, executable);
  std::ofstream(executable, std::ios::app | std::ios::binary) << stamp;
  fs::permissions(executable, fs::perms(0755));
  write_file(folder / "Hollowmere.app/Contents/Info.plist", "<plist>" + stamp + "</plist>");
  return folder / "Hollowmere.app";
}

}  // namespace hm_testing
