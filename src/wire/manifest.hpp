// The release documents published at the release origin, and the records they share with the
// install record:
//   - ChannelPointer: which release a channel offers on a platform ("schema", "platform",
//     "channel", "version", "published", "total_bytes", "bootstrap");
//   - Release: one release of one platform, every file by path, digest and size ("schema",
//     "platform", "version", "commit", "published", "launcher", "bootstrap", "game", "files"),
//     and "chunk_indexes" last when its origin keeps chunk indexes (see ChunkIndexes).
// Reading follows json.hpp's rules; a document is checked (schema, file order, game path) before
// anything uses it. Writing (for the publishing tool and the install record) gives each object
// its keys in the order above.
#pragma once

#include <compare>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "wire/bootstrap_name.hpp"
#include "wire/channel.hpp"
#include "wire/chunker.hpp"
#include "wire/digest.hpp"
#include "wire/json.hpp"
#include "wire/json_write.hpp"
#include "wire/relative_path.hpp"
#include "wire/timestamp.hpp"

namespace hm_wire {

// The document schema this launcher reads.
inline constexpr std::uint32_t kSchema = 1;

// The launcher executable of a release: "sha256", "size".
struct LauncherEntry {
  Digest sha256;
  std::uint64_t size;

  // Reads the object by json.hpp's rules; the error carries its position.
  static hm_core::Result<LauncherEntry> read_json(json::Value& value);
  friend bool operator==(const LauncherEntry&, const LauncherEntry&) = default;
};

// One file of an install: "path", "sha256", "size". Ordered by path, then digest, then size.
struct FileEntry {
  RelativePath path;
  Digest sha256;
  std::uint64_t size;

  static hm_core::Result<FileEntry> read_json(json::Value& value);
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
  friend std::strong_ordering operator<=>(const FileEntry&, const FileEntry&) = default;
};

// A release's bootstrap download, served under `name`: "sha256", "size", "name".
struct Bootstrap {
  Digest sha256;
  std::uint64_t size;
  BootstrapName name;

  static hm_core::Result<Bootstrap> read_json(json::Value& value);
  friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
};

// Reads an array of FileEntry objects in document order; nothing is sorted or checked here.
hm_core::Result<std::vector<FileEntry>> read_file_entries(json::Value& value);
// The same, appending to `entries` and calling `stored()` each time one more is in place. Entries
// already stored stay where they are for as long as `entries` has room for the next one.
hm_core::Result<void> read_file_entries(json::Value& value, std::vector<FileEntry>& entries,
                                        json::FunctionRef<void()> stored);

struct ChannelPointer {
  std::uint32_t schema;
  hm_core::Platform platform;
  Channel channel;
  hm_core::Version version;
  Timestamp published;
  std::uint64_t total_bytes;  // the publisher's figure; never checked
  Bootstrap bootstrap;

  // Reads and schema-checks a pointer. Fails with "reading a channel pointer" over the JSON
  // error, or with check_schema's error labelled "the {channel} pointer for {platform}".
  static hm_core::Result<ChannelPointer> from_json(std::string_view text);
  // The document as two-space pretty JSON.
  std::string to_json() const;

  friend bool operator==(const ChannelPointer&, const ChannelPointer&) = default;
};

// A release's word that its origin keeps a chunk index (chunks/{digest}) of every blob of at least
// `smallest` bytes, cut with `chunker`: "chunk_indexes": {"chunker": "fastcdc-gear-1", "hash":
// "sha256-128", "min", "average", "max", "smallest"}. An extra beside the documents: a key that is
// malformed, given twice, or names another chunker or hash is read as absent, never as an error.
struct ChunkIndexes {
  ChunkerParameters chunker;
  std::uint64_t smallest;

  friend bool operator==(const ChunkIndexes&, const ChunkIndexes&) = default;
};

// The chunker and the chunk hash the indexes are made with, by their names in the key.
inline constexpr std::string_view kChunkerName = "fastcdc-gear-1";
inline constexpr std::string_view kChunkHashName = "sha256-128";

struct Release {
  std::uint32_t schema;
  hm_core::Platform platform;
  hm_core::Version version;
  std::string commit;  // free text, never checked
  Timestamp published;
  LauncherEntry launcher;
  Bootstrap bootstrap;
  RelativePath game;
  std::vector<FileEntry> files;               // sorted by path, each path once (check enforces it)
  std::optional<ChunkIndexes> chunk_indexes;  // none: the origin keeps no chunk index

  // Reads and checks a manifest. Fails with "reading a release manifest" over the JSON error, or
  // with check's error unchanged.
  static hm_core::Result<Release> from_json(std::string_view text);
  // The schema, then the file order, then the game path, labelled "the {platform} release
  // {version}". Files are never sorted or de-duplicated: an unsorted manifest is an error.
  static hm_core::Result<void> check(const Release& release);
  // The document as two-space pretty JSON; fails with "writing a release manifest" when a text
  // (the commit, a path) is not UTF-8.
  hm_core::Result<std::string> to_json() const;

  friend bool operator==(const Release&, const Release&) = default;
};

// Schema 1 passes; 0 fails as too old to read, 2 and above as newer than this launcher, naming the
// download page for `platform`. `label` starts each message (a document's name, a record's path).
hm_core::Result<void> check_schema(std::uint32_t schema, hm_core::Platform platform,
                                   std::string_view label);

// JSON forms for writing, keys in declaration order.
void to_json(nlohmann::ordered_json& json, const LauncherEntry& entry);
void to_json(nlohmann::ordered_json& json, const FileEntry& entry);
void to_json(nlohmann::ordered_json& json, const Bootstrap& bootstrap);
void to_json(nlohmann::ordered_json& json, const ChannelPointer& pointer);
void to_json(nlohmann::ordered_json& json, const ChunkIndexes& indexes);
void to_json(nlohmann::ordered_json& json, const Release& release);

}  // namespace hm_wire
