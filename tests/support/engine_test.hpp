// What the install engine's unit tests share: the test support's names every one of them uses,
// and the little helpers that spell paths, digests and blob names from text. A test file brings
// them in with `using namespace hm_testing::engine_test;`. Header only, like release_fixture.hpp.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/memory_source.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "wire/digest.hpp"
#include "wire/relative_path.hpp"

namespace hm_testing::engine_test {

namespace fs = std::filesystem;
using hm_testing::Answer;
using hm_testing::game_files;
using hm_testing::LogCapture;
using hm_testing::LogRecord;
using hm_testing::MemorySource;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::ReleaseFiles;
using hm_testing::snapshot;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Level = hm_core::log::Level;

inline hm_wire::RelativePath path(std::string_view text) {
  return must(hm_wire::RelativePath::parse(text));
}
inline hm_wire::Digest digest_of(std::string_view content) {
  return hm_wire::Digest::of_bytes(content);
}
inline std::string blob_name(std::string_view content) { return digest_of(content).to_string(); }

}  // namespace hm_testing::engine_test
