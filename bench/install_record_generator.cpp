/*
 * Builds a repeatable install record in memory and turns such a record into files on disk of
 * matching lengths.
 */
#include "install_record_generator.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace hm_bench {
namespace {

// Unwraps a result, or throws its error as text.
template <class T>
T must(hm_core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().to_string());
  return std::move(*result);
}

}  // namespace

hm_update::Installed generated_record(std::size_t count) {
  std::vector<hm_wire::FileEntry> files;
  files.reserve(count);
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (std::size_t i = 0; i < count; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;  // a fixed LCG: same every run
    // Zero padding keeps text order equal to index order up to a million files: 12345 gives
    // chunk_0123/asset_012345.pak.
    const auto path = fmt::format("Game/Content/Paks/chunk_{:04}/asset_{:06}.pak", i / 100, i);
    // The digest covers the path text, not any content. The size uses the state's high bits, since
    // the low ones repeat quickly: 0 to 4194303.
    files.push_back({must(hm_wire::RelativePath::parse(path)), hm_wire::Digest::of_bytes(path),
                     (state >> 33) % (4u << 20)});
  }
  // Members initialise in order, so the game path is copied before the list is moved.
  return hm_update::Installed{
      .schema = 1,
      .channel = hm_wire::Channel::Stable,
      .platform = hm_core::Platform::MacosArm64,
      .version = must(hm_core::Version::parse("2026.09.18.1")),
      .installed = must(hm_wire::Timestamp::parse("2026-09-18T12:00:00.123456Z")),
      .game = files.front().path,
      .files = std::move(files),
      .launcher = {hm_wire::Digest::of_bytes(std::string_view("launcher")), 12345678},
  };
}

void lay_out(const hm_update::Installed& record, const std::filesystem::path& root) {
  for (const auto& file : record.files) {
    const auto native = file.path.to_native(root);
    std::filesystem::create_directories(native.parent_path());
    // The temporary closes at once, leaving an empty file for resize_file to extend.
    std::ofstream{native, std::ios::binary | std::ios::trunc};
    std::filesystem::resize_file(native, file.size);
  }
}

}  // namespace hm_bench
