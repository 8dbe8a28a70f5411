// Releases whose big files change slightly from one to the next, as a game's patches mostly do:
// bytes rewritten inside a big file, a block appended to one, one moved to another folder with a
// few bytes put in, and a small file changed wholly. The files are big enough to have chunk
// indexes (a few MiB), and the same bytes on every run. Header only, like release_fixture.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "support/release_fixture.hpp"
#include "support/sample_origin.hpp"
#include "wire/digest.hpp"

namespace hm_testing {

// `length` bytes of `bytes` from `offset` on replaced by others, the size unchanged.
inline void rewrite(std::string& bytes, std::size_t offset, std::size_t length, unsigned seed) {
  bytes.replace(offset, length, bytes_of(length, seed));
}

struct SlightChanges {
  BuildFiles first;
  BuildFiles second;
  // The files of `second` whose content is new, by path, with how many of their bytes are new:
  // what an update that fetched nothing it could find on the disk would download.
  std::map<std::string, std::uint64_t> changed;
  // Of those, the ones big enough for an index.
  std::map<std::string, std::uint64_t> big;
};

// The pair, around the sample game `game` (its bytes), which neither release changes.
inline SlightChanges slight_changes(const std::string& game) {
  constexpr std::size_t MiB = 1 << 20;
  SlightChanges made;
  made.first = {{std::string(SampleOrigin::kGame), game},
                {"Game/readme.txt", "Hollowmere, the first patch\n"},
                {"Game/Data/world.pak", bytes_of(6 * MiB, 1)},
                {"Game/Data/music.pak", bytes_of(4 * MiB, 2)},
                {"Game/Data/Maps/atlas.pak", bytes_of(3 * MiB, 3)},
                {"Game/Data/voices.pak", bytes_of(2 * MiB, 4)}};
  made.second = made.first;
  // 4 KiB rewritten in the middle.
  rewrite(made.second["Game/Data/world.pak"], 3 * MiB + 1234, 4096, 11);
  // 192 KiB appended.
  made.second["Game/Data/music.pak"] += bytes_of(192 * 1024, 12);
  // Moved to another folder, with 64 bytes put in (every later byte shifts).
  std::string atlas = made.second.extract("Game/Data/Maps/atlas.pak").mapped();
  atlas.insert(MiB + 77, bytes_of(64, 13));
  made.second["Game/Data/Textures/atlas.pak"] = atlas;
  made.second["Game/readme.txt"] = "Hollowmere, the second patch\n";

  made.big = {{"Game/Data/world.pak", 4096},
              {"Game/Data/music.pak", 192 * 1024},
              {"Game/Data/Textures/atlas.pak", 64}};
  made.changed = made.big;
  made.changed.emplace("Game/readme.txt", made.second["Game/readme.txt"].size());
  return made;
}

// Files by the digests of their contents, which read better than their bytes when they differ.
inline std::map<std::string, std::string> digests(const BuildFiles& files) {
  std::map<std::string, std::string> result;
  for (const auto& [path, content] : files) {
    result.emplace(path, hm_wire::Digest::of_bytes(content).to_string());
  }
  return result;
}

}  // namespace hm_testing
