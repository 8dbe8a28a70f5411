/*
 * Turns JSON text into channel pointers and release manifests, and writes both back as indented
 * JSON. Reading goes from a from_json call through json::read_document to a reader that fills one
 * optional per key, and nested objects and the file list have readers of their own that both
 * documents or outside callers can use. Only after the whole document has been read is its schema
 * compared with kSchema; a release must also list its files in strict path order and include its
 * game. Writing goes through the free to_json overloads, which nlohmann finds by argument type, so
 * each nested value is written by its own overload.
 */
#include "wire/manifest.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/build_settings.hpp"

namespace hm_wire {
namespace {

using hm_core::fail;
using hm_core::Result;

// A key of the pointer lives in several places that have to change together: this enum, the table
// below, an optional and a case in read_pointer, the ChannelPointer it builds, and the to_json
// overload that writes it.
enum class PointerKey { schema, platform, channel, version, published, total_bytes, bootstrap };
constexpr auto kPointerKeys = json::key_table<PointerKey>({
    {PointerKey::schema, "schema"},
    {PointerKey::platform, "platform"},
    {PointerKey::channel, "channel"},
    {PointerKey::version, "version"},
    {PointerKey::published, "published"},
    {PointerKey::total_bytes, "total_bytes"},
    {PointerKey::bootstrap, "bootstrap"},
});

// Fills the optionals by key, so nothing here leans on the order of keys in the text. The schema
// is read like the other fields and not judged; ChannelPointer::from_json does that once this has
// returned.
Result<ChannelPointer> read_pointer(json::Value& value) {
  std::optional<std::uint32_t> schema;
  std::optional<hm_core::Platform> platform;
  std::optional<Channel> channel;
  std::optional<hm_core::Version> version;
  std::optional<Timestamp> published;
  std::optional<std::uint64_t> total_bytes;
  std::optional<Bootstrap> bootstrap;
  auto read =
      value.read_object(kPointerKeys, [&](PointerKey key, json::Value& field) -> Result<void> {
        switch (key) {
          case PointerKey::schema:
            return json::store(schema, field.read_u32());
          case PointerKey::platform:
            return json::store(platform, field.read_platform());
          case PointerKey::channel:
            return json::store(channel, field.read_channel());
          case PointerKey::version:
            return json::store(version, field.read_version());
          case PointerKey::published:
            return json::store(published, field.read_timestamp());
          case PointerKey::total_bytes:
            return json::store(total_bytes, field.read_u64());
          case PointerKey::bootstrap:
            return json::store(bootstrap, Bootstrap::read_json(field));
        }
        // Each enumerator has a case that returns, so control cannot get here. An enumerator added
        // to the table without a case would reach it, and that is undefined behaviour and not an
        // error result.
        std::unreachable();
      });
  if (!read) return fail(std::move(read.error()));
  // Dereferencing an empty optional is undefined, so this line rests on a successful read_object
  // having stored every key of the table. A key that may be absent cannot be added in this way;
  // chunk_indexes in read_release shows how an optional one is handled.
  return ChannelPointer{
      *schema, *platform, *channel, *version, *published, *total_bytes, std::move(*bootstrap)};
}

enum class ReleaseKey {
  schema,
  platform,
  version,
  commit,
  published,
  launcher,
  bootstrap,
  game,
  files
};
// The chunk_indexes key has no row here on purpose: it may be absent from a manifest, and
// read_release takes it through its handler for keys outside the table.
constexpr auto kReleaseKeys = json::key_table<ReleaseKey>({
    {ReleaseKey::schema, "schema"},
    {ReleaseKey::platform, "platform"},
    {ReleaseKey::version, "version"},
    {ReleaseKey::commit, "commit"},
    {ReleaseKey::published, "published"},
    {ReleaseKey::launcher, "launcher"},
    {ReleaseKey::bootstrap, "bootstrap"},
    {ReleaseKey::game, "game"},
    {ReleaseKey::files, "files"},
});

// These are the keys within the chunk_indexes object. The first two name the algorithms the
// indexes were made with, and the other four are numbers.
enum class IndexesKey { chunker, hash, min, average, max, smallest };
constexpr auto kIndexesKeys = json::key_table<IndexesKey>({
    {IndexesKey::chunker, "chunker"},
    {IndexesKey::hash, "hash"},
    {IndexesKey::min, "min"},
    {IndexesKey::average, "average"},
    {IndexesKey::max, "max"},
    {IndexesKey::smallest, "smallest"},
});

constexpr std::string_view kIndexesKey = "chunk_indexes";

// The "chunk_indexes" object read on its own, so that nothing in it can fail the manifest: the
// caller takes any failure as no indexes.
Result<ChunkIndexes> read_chunk_indexes(json::Value& value) {
  std::optional<std::string> chunker;
  std::optional<std::string> hash;
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> average;
  std::optional<std::uint32_t> max;
  std::optional<std::uint64_t> smallest;
  auto read =
      value.read_object(kIndexesKeys, [&](IndexesKey key, json::Value& field) -> Result<void> {
        switch (key) {
          case IndexesKey::chunker:
            return json::store(chunker, field.read_string());
          case IndexesKey::hash:
            return json::store(hash, field.read_string());
          case IndexesKey::min:
            return json::store(min, field.read_u32());
          case IndexesKey::average:
            return json::store(average, field.read_u32());
          case IndexesKey::max:
            return json::store(max, field.read_u32());
          case IndexesKey::smallest:
            return json::store(smallest, field.read_u64());
        }
        std::unreachable();
      });
  if (!read) return fail(std::move(read.error()));
  // Indexes are usable only if they were cut and hashed the same way as here, so another name for
  // either is a failure. The caller turns that failure into a release without indexes, and the
  // rest of the manifest still stands.
  if (*chunker != kChunkerName) return fail(fmt::format("another chunker, {}", *chunker));
  if (*hash != kChunkHashName) return fail(fmt::format("another chunk hash, {}", *hash));
  // The order is min, average, max, as ChunkerParameters is filled by position. They are validated
  // before a ChunkIndexes exists, so one returned from here has passed valid().
  const ChunkerParameters parameters{*min, *average, *max};
  if (!valid(parameters)) return fail("chunker parameters this chunker cannot use");
  return ChunkIndexes{parameters, *smallest};
}

// Reads the required keys as read_pointer does, and the optional chunk_indexes through a second
// handler. The result has not been checked for schema, file order or the game; Release::check does
// that.
Result<Release> read_release(json::Value& value) {
  std::optional<std::uint32_t> schema;
  std::optional<hm_core::Platform> platform;
  std::optional<hm_core::Version> version;
  std::optional<std::string> commit;
  std::optional<Timestamp> published;
  std::optional<LauncherEntry> launcher;
  std::optional<Bootstrap> bootstrap;
  std::optional<RelativePath> game;
  std::optional<std::vector<FileEntry>> files;
  std::optional<ChunkIndexes> chunk_indexes;
  bool indexes_seen = false;
  // Receives the keys that kReleaseKeys does not list. An unknown one is skipped, so a manifest
  // may carry additions that this reader ignores.
  const auto other = [&](std::string_view key, json::Value& field) -> Result<void> {
    if (key != kIndexesKey) return field.skip();
    // The value is taken as text first, which moves the outer reader past it whatever it holds.
    // Parsing that text as a document of its own then keeps a failure halfway through from
    // disturbing the manifest around it. Only a failure to take the text itself is passed on.
    auto text = field.read_json_text();
    if (!text) return fail(std::move(text.error()));
    // The reset comes before the test for a repeat, so a second chunk_indexes also drops what the
    // first one gave. With two good objects, the first is stored, the second clears it and
    // returns, and the release ends with no indexes. The flag is set even when the first object
    // was unusable, so a later good one is not taken either.
    chunk_indexes.reset();
    if (std::exchange(indexes_seen, true)) return {};  // named twice: neither is taken
    if (auto indexes = json::read_document<ChunkIndexes>(*text, read_chunk_indexes)) {
      chunk_indexes = *indexes;
    }
    return {};
  };
  auto read = value.read_object(
      kReleaseKeys,
      [&](ReleaseKey key, json::Value& field) -> Result<void> {
        switch (key) {
          case ReleaseKey::schema:
            return json::store(schema, field.read_u32());
          case ReleaseKey::platform:
            return json::store(platform, field.read_platform());
          case ReleaseKey::version:
            return json::store(version, field.read_version());
          case ReleaseKey::commit:
            return json::store(commit, field.read_string());
          case ReleaseKey::published:
            return json::store(published, field.read_timestamp());
          case ReleaseKey::launcher:
            return json::store(launcher, LauncherEntry::read_json(field));
          case ReleaseKey::bootstrap:
            return json::store(bootstrap, Bootstrap::read_json(field));
          case ReleaseKey::game:
            return json::store(game, field.read_relative_path());
          case ReleaseKey::files:
            return json::store(files, read_file_entries(field));
        }
        std::unreachable();
      },
      other);
  if (!read) return fail(std::move(read.error()));
  // Filled by position, so the order here must follow the members of Release. The strings and
  // lists are moved out of their optionals, and chunk_indexes is passed as an optional because
  // empty is a valid answer.
  return Release{*schema,
                 *platform,
                 *version,
                 std::move(*commit),
                 *published,
                 *launcher,
                 std::move(*bootstrap),
                 std::move(*game),
                 std::move(*files),
                 chunk_indexes};
}

enum class LauncherKey { sha256, size };
constexpr auto kLauncherKeys = json::key_table<LauncherKey>({
    {LauncherKey::sha256, "sha256"},
    {LauncherKey::size, "size"},
});

enum class FileKey { path, sha256, size };
constexpr auto kFileKeys = json::key_table<FileKey>({
    {FileKey::path, "path"},
    {FileKey::sha256, "sha256"},
    {FileKey::size, "size"},
});

// The same object appears in a pointer and in a release, and both readers go through
// Bootstrap::read_json, so a change here alters both documents.
enum class BootstrapKey { sha256, size, name };
constexpr auto kBootstrapKeys = json::key_table<BootstrapKey>({
    {BootstrapKey::sha256, "sha256"},
    {BootstrapKey::size, "size"},
    {BootstrapKey::name, "name"},
});

}  // namespace

Result<LauncherEntry> LauncherEntry::read_json(json::Value& value) {
  std::optional<Digest> sha256;
  std::optional<std::uint64_t> size;
  auto read =
      value.read_object(kLauncherKeys, [&](LauncherKey key, json::Value& field) -> Result<void> {
        switch (key) {
          case LauncherKey::sha256:
            return json::store(sha256, field.read_digest());
          case LauncherKey::size:
            return json::store(size, field.read_u64());
        }
        std::unreachable();
      });
  if (!read) return fail(std::move(read.error()));
  return LauncherEntry{*sha256, *size};
}

// Reads one element of the file list on its own. It cannot see its neighbours, so order and
// duplicates are left to Release::check.
Result<FileEntry> FileEntry::read_json(json::Value& value) {
  std::optional<RelativePath> path;
  std::optional<Digest> sha256;
  std::optional<std::uint64_t> size;
  auto read = value.read_object(kFileKeys, [&](FileKey key, json::Value& field) -> Result<void> {
    switch (key) {
      case FileKey::path:
        return json::store(path, field.read_relative_path());
      case FileKey::sha256:
        return json::store(sha256, field.read_digest());
      case FileKey::size:
        return json::store(size, field.read_u64());
    }
    std::unreachable();
  });
  if (!read) return fail(std::move(read.error()));
  return FileEntry{std::move(*path), *sha256, *size};
}

Result<Bootstrap> Bootstrap::read_json(json::Value& value) {
  std::optional<Digest> sha256;
  std::optional<std::uint64_t> size;
  std::optional<BootstrapName> name;
  auto read =
      value.read_object(kBootstrapKeys, [&](BootstrapKey key, json::Value& field) -> Result<void> {
        switch (key) {
          case BootstrapKey::sha256:
            return json::store(sha256, field.read_digest());
          case BootstrapKey::size:
            return json::store(size, field.read_u64());
          case BootstrapKey::name:
            return json::store(name, field.read_bootstrap_name());
        }
        std::unreachable();
      });
  if (!read) return fail(std::move(read.error()));
  return Bootstrap{*sha256, *size, std::move(*name)};
}

// The form for callers that want the whole list at once: it passes a callback that does nothing,
// and on failure the entries read so far are dropped with the local vector.
Result<std::vector<FileEntry>> read_file_entries(json::Value& value) {
  std::vector<FileEntry> entries;
  auto read = read_file_entries(value, entries, [] {});
  if (!read) return fail(std::move(read.error()));
  return entries;
}

// Appends to the caller's vector without clearing it, and calls stored after each append, so the
// callback finds the new entry at entries.back(). If a later element fails, the earlier entries
// stay in the vector and their callbacks have already run. Path order is not checked here.
Result<void> read_file_entries(json::Value& value, std::vector<FileEntry>& entries,
                               json::FunctionRef<void()> stored) {
  return value.read_array([&](json::Value& element) -> Result<void> {
    auto entry = FileEntry::read_json(element);
    if (!entry) return fail(std::move(entry.error()));
    entries.push_back(std::move(*entry));
    stored();
    return {};
  });
}

Result<ChannelPointer> ChannelPointer::from_json(std::string_view text) {
  auto pointer = json::read_document<ChannelPointer>(text, read_pointer);
  if (!pointer) return fail(std::move(pointer.error()).context("reading a channel pointer"));
  // The label names the document in a schema error, which is why it is built after parsing, from
  // the channel and platform just read.
  const auto label = fmt::format("the {} pointer for {}", to_string(pointer->channel),
                                 hm_core::to_string(pointer->platform));
  if (auto checked = check_schema(pointer->schema, pointer->platform, label); !checked) {
    return fail(std::move(checked.error()));
  }
  return pointer;
}

// The members are written in the order the to_json overload assigns them, since ordered_json keeps
// insertion order; 2 is the indent in spaces.
std::string ChannelPointer::to_json() const {
  nlohmann::ordered_json json = *this;
  return json.dump(2);
}

Result<Release> Release::from_json(std::string_view text) {
  auto release = json::read_document<Release>(text, read_release);
  if (!release) return fail(std::move(release.error()).context("reading a release manifest"));
  if (auto checked = check(*release); !checked) return fail(std::move(checked.error()));
  return release;
}

// Tests the schema first, so a release of another schema is reported as that and not as a fault in
// its files. An empty file list passes the order test but is refused below, since the game cannot
// be in it.
Result<void> Release::check(const Release& release) {
  const auto label = fmt::format("the {} release {}", hm_core::to_string(release.platform),
                                 release.version.to_string());
  if (auto checked = check_schema(release.schema, release.platform, label); !checked) {
    return checked;
  }
  const auto& files = release.files;
  // Writing i + 1 < size() keeps an empty list from wrapping around, as size() - 1 would. Each
  // path must be strictly less than the next: for a, b, b the pair at i = 1 fails because b is not
  // less than b, so one test catches both disorder and duplicates.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    if (!(files[i].path < files[i + 1].path)) {
      return fail(fmt::format(
          "{}: {} and {} are out of order or named twice, and the files are sorted by path", label,
          files[i].path.str(), files[i + 1].path.str()));
    }
  }
  // The files are sorted by now, so a binary search finds the game.
  const auto game = std::lower_bound(
      files.begin(), files.end(), release.game,
      [](const FileEntry& entry, const RelativePath& path) { return entry.path < path; });
  // lower_bound gives the first path not less than the game, which need not be the game: with
  // files a and c and game b it lands on c. The end test must come first, as there is no entry to
  // compare there.
  if (game == files.end() || game->path != release.game) {
    return fail(fmt::format("{}: the game is {} and no file of the release is at that path", label,
                            release.game.str()));
  }
  return {};
}

// Does not call check, so an unsorted list is written as it stands and from_json would refuse it
// later. The catch is needed because nlohmann throws when dumping a string that is not valid
// UTF-8, and this interface reports failures as a Result.
Result<std::string> Release::to_json() const {
  try {
    nlohmann::ordered_json json = *this;
    return json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail(hm_core::Error(error.what()).context("writing a release manifest"));
  }
}

// Only an exact match with kSchema passes. An older document and a newer one get different
// messages, and platform is used only for the newer one, as the last part of the download address.
Result<void> check_schema(std::uint32_t schema, hm_core::Platform platform,
                          std::string_view label) {
  if (schema == kSchema) return {};
  if (schema < kSchema) {
    return fail(fmt::format(
        "{} is schema {} and this launcher reads schema {}: no reader for the older one is kept",
        label, schema, kSchema));
  }
  // HM_DOWNLOAD_PAGE is the site's "/download" page; each platform's build sits below it.
  return fail(fmt::format(
      "{} is schema {} and this launcher reads schema {}: the launcher is older than the "
      "release, and the current one is at {}/{}",
      label, schema, kSchema, HM_DOWNLOAD_PAGE, hm_core::to_string(platform)));
}

void to_json(nlohmann::ordered_json& json, const LauncherEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["sha256"] = entry.sha256;
  json["size"] = entry.size;
}

void to_json(nlohmann::ordered_json& json, const FileEntry& entry) {
  json = nlohmann::ordered_json::object();
  json["path"] = entry.path;
  json["sha256"] = entry.sha256;
  json["size"] = entry.size;
}

void to_json(nlohmann::ordered_json& json, const Bootstrap& bootstrap) {
  json = nlohmann::ordered_json::object();
  json["sha256"] = bootstrap.sha256;
  json["size"] = bootstrap.size;
  json["name"] = bootstrap.name;
}

void to_json(nlohmann::ordered_json& json, const ChannelPointer& pointer) {
  json = nlohmann::ordered_json::object();
  json["schema"] = pointer.schema;
  json["platform"] = pointer.platform;
  json["channel"] = pointer.channel;
  json["version"] = pointer.version;
  json["published"] = pointer.published;
  json["total_bytes"] = pointer.total_bytes;
  json["bootstrap"] = pointer.bootstrap;
}

// Writes the chunker and hash names from the same constants that read_chunk_indexes compares
// against, so indexes written by this build are recognised by its own reader.
void to_json(nlohmann::ordered_json& json, const ChunkIndexes& indexes) {
  json = nlohmann::ordered_json::object();
  json["chunker"] = kChunkerName;
  json["hash"] = kChunkHashName;
  json["min"] = indexes.chunker.min;
  json["average"] = indexes.chunker.average;
  json["max"] = indexes.chunker.max;
  json["smallest"] = indexes.smallest;
}

// The key chunk_indexes is spelled out below and must stay equal to kIndexesKey, or the reader
// would skip it as unknown. With no indexes the key is left out altogether, not written as null.
void to_json(nlohmann::ordered_json& json, const Release& release) {
  json = nlohmann::ordered_json::object();
  json["schema"] = release.schema;
  json["platform"] = release.platform;
  json["version"] = release.version;
  json["commit"] = release.commit;
  json["published"] = release.published;
  json["launcher"] = release.launcher;
  json["bootstrap"] = release.bootstrap;
  json["game"] = release.game;
  json["files"] = release.files;
  // Last: the documents' own keys keep their places, and a reader that knows none of this
  // meets it after everything it reads.
  if (release.chunk_indexes) json["chunk_indexes"] = *release.chunk_indexes;
}

}  // namespace hm_wire
