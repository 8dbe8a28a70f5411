#include "update/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <execution>
#include <nlohmann/json.hpp>

#include "platform/file_status.hpp"
#include "platform/files.hpp"
#include "update/json.hpp"
#include "update/pending_file.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

// The whole file, or nullopt when there is none; any other failure is "reading {}".
Result<std::optional<std::string>> read_whole(const fs::path& path) {
  auto text = hm_platform::files().read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (hm_platform::is_not_found(text.error())) return std::nullopt;
  return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
}

// Serialises a record and replaces `path` with it through a temporary file beside it.
template <class Serialise>
Result<void> replace(const fs::path& path, Serialise&& serialise) {
  std::string bytes;
  try {
    bytes = serialise();
  } catch (const nlohmann::json::exception& e) {
    return fail(hm_core::Error(e.what()).context(fmt::format("writing {}", path.string())));
  }
  auto file = hm_core::PendingFile::write(path, bytes);
  if (!file) return fail(std::move(file.error()));
  return hm_core::PendingFile::commit(std::move(*file));
}

enum class InstalledKey { schema, channel, platform, version, installed, game, files, launcher };
constexpr auto kInstalledKeys = json::key_table<InstalledKey>({
    {InstalledKey::schema, "schema"},
    {InstalledKey::channel, "channel"},
    {InstalledKey::platform, "platform"},
    {InstalledKey::version, "version"},
    {InstalledKey::installed, "installed"},
    {InstalledKey::game, "game"},
    {InstalledKey::files, "files"},
    {InstalledKey::launcher, "launcher"},
});

enum class PendingKey { version };
constexpr auto kPendingKeys = json::key_table<PendingKey>({{PendingKey::version, "version"}});

}  // namespace

Result<Installed> Installed::parse(std::string_view text, const fs::path& path) {
  std::optional<std::uint32_t> schema;
  std::optional<Channel> channel;
  std::optional<hm_core::Platform> platform;
  std::optional<hm_core::Version> version;
  std::optional<Timestamp> installed;
  std::optional<RelativePath> game;
  std::optional<std::vector<FileEntry>> files;
  std::optional<LauncherEntry> launcher;
  const auto on_field = [&](InstalledKey key, json::Value& field) -> Result<void> {
    switch (key) {
      case InstalledKey::schema:
        return json::store(schema, field.read_u32());
      case InstalledKey::channel:
        return json::store(channel, field.read_channel());
      case InstalledKey::platform:
        return json::store(platform, field.read_platform());
      case InstalledKey::version:
        return json::store(version, field.read_version());
      case InstalledKey::installed:
        return json::store(installed, field.read_timestamp());
      case InstalledKey::game:
        return json::store(game, field.read_relative_path());
      case InstalledKey::files:
        return json::store(files, read_file_entries(field));
      case InstalledKey::launcher:
        return json::store(launcher, LauncherEntry::read_json(field));
    }
    std::unreachable();
  };
  auto read = json::read_document(
      text, [&](json::Value& root) { return root.read_object(kInstalledKeys, on_field); });
  if (!read) return fail(std::move(read.error()).context(fmt::format("reading {}", path.string())));

  if (auto checked = check_schema(*schema, *platform, path.string()); !checked) {
    return fail(std::move(checked.error()));
  }
  const bool game_recorded =
      std::ranges::any_of(*files, [&](const FileEntry& file) { return file.path == *game; });
  if (!game_recorded) {
    return fail(fmt::format("{}: the game is {} and no file it records is at that path",
                            path.string(), *game));
  }
  return Installed{*schema,    *channel,         *platform,         *version,
                   *installed, std::move(*game), std::move(*files), *launcher};
}

Result<std::optional<Installed>> Installed::read(const InstallLayout& layout) {
  const auto path = layout.install_record();
  auto text = read_whole(path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto record = parse(**text, path);
  if (!record) return fail(std::move(record.error()));
  return std::move(*record);
}

std::string Installed::to_json() const {
  nlohmann::ordered_json document;
  document["schema"] = schema;
  document["channel"] = channel;
  document["platform"] = platform;
  document["version"] = version;
  document["installed"] = installed;
  document["game"] = game;
  auto& entries = document["files"] = nlohmann::ordered_json::array();
  for (const auto& file : files) entries.push_back(file);
  document["launcher"] = launcher;
  return document.dump(2);
}

Result<void> Installed::write(const Installed& record, const InstallLayout& layout) {
  return replace(layout.install_record(), [&] { return record.to_json(); });
}

Installed Installed::of(const Release& release, Channel channel) {
  return Installed{1,
                   channel,
                   release.platform,
                   release.version,
                   Timestamp::now(),
                   release.game,
                   release.files,
                   release.launcher};
}

std::vector<Found> Installed::sweep(const Installed& record, const InstallLayout& layout) {
  std::vector<Found> found(record.files.size());
  std::transform(std::execution::par, record.files.begin(), record.files.end(), found.begin(),
                 [&](const FileEntry& file) {
                   const auto size =
                       hm_platform::regular_file_size(file.path.to_native(layout.root));
                   return Found{.present = size.has_value(),
                                .right_size = size.has_value() && *size == file.size};
                 });
  return found;
}

Result<Pending> Pending::parse(std::string_view text) {
  return json::read_document<Pending>(text, [&](json::Value& root) -> Result<Pending> {
    std::optional<hm_core::Version> version;
    auto read =
        root.read_object(kPendingKeys, [&](PendingKey key, json::Value& field) -> Result<void> {
          switch (key) {
            case PendingKey::version:
              return json::store(version, field.read_version());
          }
          std::unreachable();
        });
    if (!read) return fail(std::move(read.error()));
    return Pending{*version};
  });
}

std::string Pending::to_json() const {
  nlohmann::ordered_json document;
  document["version"] = version;
  return document.dump(2);
}

Result<void> Pending::write(const hm_core::Version& version, const InstallLayout& layout) {
  return replace(layout.pending_record(), [&] { return Pending{version}.to_json(); });
}

Result<void> Pending::clear(const InstallLayout& layout) {
  const auto path = layout.pending_record();
  auto removed = hm_platform::files().remove(path);
  if (!removed) {
    return fail(std::move(removed.error()).context(fmt::format("removing {}", path.string())));
  }
  return {};
}

Result<bool> Pending::in_flight(const InstallLayout& layout) {
  const auto path = layout.pending_record();
  std::error_code code;
  const auto status = fs::status(path, code);
  if (status.type() == fs::file_type::not_found) return false;
  if (code) return fail(hm_core::system_error(fmt::format("looking for {}", path.string()), code));
  return true;
}

}  // namespace hm_update
