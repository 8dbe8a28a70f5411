// A large install record for benchmarks, made the same way every time: `count` files in folders
// of a hundred, named so that the record is in path order, with sizes up to a few megabytes.
#pragma once

#include <cstddef>
#include <filesystem>

#include "update/state.hpp"

namespace hm_bench {

// The record of a release with `count` files (count >= 1); the game is the first file.
hm_update::Installed generated_record(std::size_t count);

// Creates every recorded file under `root` with its recorded length. The files are sparse: no
// data is written, so a hundred thousand of them take little room and little time.
void lay_out(const hm_update::Installed& record, const std::filesystem::path& root);

}  // namespace hm_bench
