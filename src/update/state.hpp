// The install engine's memory between runs, two small JSON files in the data root:
//   - "install.json" (`Installed`): the release the install was last brought to, file by file;
//     the baseline of the next difference plan, rewritten only after an apply has finished;
//   - "pending.json" (`Pending`): there exactly while an apply is changing the install, so
//     finding it means an earlier apply stopped part way.
// Both are replaced through hm_platform::PendingFile, so a reader never sees half a record. Nothing
// here logs or retries; every failure names the file it concerns.
//
// The quick survey of a recorded install (`Installed::sweep`, `Installed::read_and_sweep`) is
// declared here as the record's own calls; what it answers, and its contract, are survey.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "update/layout.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/relative_path.hpp"
#include "wire/timestamp.hpp"

namespace hm_update {

// What travels with the origin, as the engine names it.
using hm_wire::Channel;
using hm_wire::FileEntry;
using hm_wire::LauncherEntry;
using hm_wire::RelativePath;
using hm_wire::Release;
using hm_wire::Timestamp;
namespace json = hm_wire::json;

struct Found;        // survey.hpp
struct SweptRecord;  // survey.hpp

// The install record. Fields are in the order they are written.
struct Installed {
  std::uint32_t schema;
  Channel channel;
  hm_core::Platform platform;
  hm_core::Version version;
  Timestamp installed;  // when the record was made
  RelativePath game;    // the path of one of `files`
  std::vector<FileEntry> files;
  LauncherEntry launcher;

  // The record in the data root, or nullopt when there is no "install.json". A record that cannot
  // be read, parsed or checked is an error ("reading {}" over the reason, or the schema and game
  // checks' own messages naming the file), never taken for a missing one.
  static hm_core::Result<std::optional<Installed>> read(const InstallLayout& layout);
  // Parses and checks record text, failing exactly as `read` does for a file `path` holding it.
  static hm_core::Result<Installed> parse(std::string_view text, const std::filesystem::path& path);

  // Replaces "install.json" in one step. Fails with "writing {}" for a record that cannot be
  // serialised, or with the atomic writer's messages.
  static hm_core::Result<void> write(const Installed& record, const InstallLayout& layout);
  // The written form: two-space pretty JSON, keys in field order, no newline at the end. Throws
  // nlohmann::json::exception for text that is not UTF-8 (which `write` turns into an error).
  std::string to_json() const;

  // The record of an install brought to `release` on `channel`, made now.
  static Installed of(const Release& release, Channel channel);
  // Whether this record is the one `of` would make for `release` on `channel`, but for its time.
  bool describes(const Release& release, Channel channel) const;

  // The quick survey (survey.hpp, built in survey.cpp): one Found per recorded file; `read`
  // and `sweep` together, the files swept while the record is still being read.
  static std::vector<Found> sweep(const Installed& record, const InstallLayout& layout);
  static hm_core::Result<std::optional<SweptRecord>> read_and_sweep(const InstallLayout& layout);

  friend bool operator==(const Installed&, const Installed&) = default;
};

// The pending record: its existence is what matters; the version is for the curious reader.
struct Pending {
  hm_core::Version version;  // the release the interrupted apply was bringing in

  // Replaces "pending.json" in one step, like Installed::write.
  static hm_core::Result<void> write(const hm_core::Version& version, const InstallLayout& layout);
  // Removes "pending.json"; one already gone is success. Fails with "removing {}".
  static hm_core::Result<void> clear(const InstallLayout& layout);
  // Whether "pending.json" is there. Fails with "looking for {}" when that cannot be told.
  static hm_core::Result<bool> in_flight(const InstallLayout& layout);

  // Parses pending record text (nothing in the launcher needs its content; kept for tools and
  // checks). Errors carry no context.
  static hm_core::Result<Pending> parse(std::string_view text);
  std::string to_json() const;

  friend bool operator==(const Pending&, const Pending&) = default;
};

// Removes from the data root the temporary files of record writes ("install.json.{pid}.part",
// "pending.json.{pid}.part", "signatures.json.{pid}.part") whose process has ended: a launcher
// killed between writing a record and renaming it into place leaves one, and nothing else would
// ever take it away. A file of a process still running, this one included, stays. Each removed is
// logged; one that cannot be is the warning "{} was left behind by a write that failed: {}".
// Nothing is raised.
void sweep_abandoned_record_writes(const InstallLayout& layout);

}  // namespace hm_update
