// Sections: reading a record file whole and replacing one, the install record (parsing,
// reading, writing, making it for a release), and the pending record. The quick survey of the
// files a record names is survey.cpp.
#include "update/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "platform/pending_file.hpp"
#include "platform/process.hpp"
#include "platform/this_process.hpp"
#include "update/record_reading.hpp"
#include "wire/json.hpp"

namespace hm_update {
namespace {

using hm_wire::check_schema;
using hm_wire::read_file_entries;

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

// The whole file followed by json::kRoom bytes of room for the reader (not part of the text), or
// nullopt when there is none; any other failure is "reading {}". The record is read on every
// start, so it is read once, straight into its place: no zero-filling of the text first and no
// second copy, which for a large record cost more than parsing it.
Result<std::optional<std::string>> read_with_room(const fs::path& path) {
  // A missing file is an ordinary answer here, told apart from a file that exists but cannot be
  // opened.
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    if (hm_platform::is_not_found(file.error())) return std::nullopt;
    return fail(std::move(file.error()).context(fmt::format("reading {}", path.string())));
  }
  // Wrapped in a lambda so that each return inside it still leads to the single close below, and
  // read errors get the path added in one place.
  auto read = [&]() -> Result<std::string> {
    auto length = file->size();
    if (!length) return fail(std::move(length.error()));
    std::string text;
    std::size_t used = 0;
    // Sized from the file's length, plus one byte to see the end; a file that grows meanwhile is
    // still read to its end.
    std::size_t want = static_cast<std::size_t>(*length) + 1;
    // A 100-byte file gives a want of 101: the first read may bring 100 bytes, the next is offered
    // the one byte left and gets 0, which ends the loop. If the file has grown and all 101 bytes
    // fill up, want becomes 202 and reading goes on.
    for (;;) {
      // Returning n accepts the new length without filling it. When the string grows on a later
      // round, the bytes it already held are kept.
      text.resize_and_overwrite(want + json::kRoom, [&](char*, std::size_t n) { return n; });
      hm_platform::fill_in_pages(text.data() + used, text.size() - used);
      // Offers the space up to want and never the room behind it. At least one byte is on offer
      // each time, so a read of 0 means the end of the file and not a full buffer.
      auto got = file->read(std::span(text.data() + used, want - used));
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) break;
      used += *got;
      if (used == want) want *= 2;
    }
    // The returned string is longer than the text by json::kRoom, and callers must take that off
    // before treating it as the document.
    text.resize(used + json::kRoom);
    // The room was never written; the parser reads it, so it holds zeros rather than leftovers.
    std::memset(text.data() + used, 0, json::kRoom);
    return text;
  };
  auto text = read();
  (void)file->close();  // nothing was written: a failure to close loses nothing
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  return std::optional<std::string>(std::move(*text));
}

// Serialises a record and replaces `path` with it through a temporary file beside it.
template <class Serialise>
Result<void> replace(const fs::path& path, Serialise&& serialise) {
  std::string bytes;
  try {
    // Serialising comes before the temporary file is made, so a string that nlohmann refuses, such
    // as one that is not UTF-8, leaves the existing record untouched.
    bytes = serialise();
  } catch (const nlohmann::json::exception& e) {
    return fail(hm_core::Error(e.what()).context(fmt::format("writing {}", path.string())));
  }
  auto file = hm_platform::PendingFile::write(path, bytes);
  if (!file) return fail(std::move(file.error()));
  return hm_platform::PendingFile::commit(std::move(*file));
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

// Declared ahead because Installed::parse, which lies outside this unnamed namespace, calls it
// before its definition.
Result<Installed> parse_record(std::string_view text, const fs::path& path, bool has_room,
                               const detail::FilesHook* hook);

}  // namespace

// The caller's view promises nothing about the bytes behind it, so has_room is false. The path is
// not opened; it only names the record in error messages.
Result<Installed> Installed::parse(std::string_view text, const fs::path& path) {
  return parse_record(text, path, false, nullptr);
}

namespace {

// Reads the fields, then checks the schema and platform, then that the game is among the files.
// With has_room set, json::kRoom readable bytes must follow `text` in the same buffer. A null hook
// means nobody watches the files being read.
Result<Installed> parse_record(std::string_view text, const fs::path& path, bool has_room,
                               const detail::FilesHook* hook) {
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
      case InstalledKey::files: {
        // Without a hook the list is simply returned. With one, it is read into a vector declared
        // here, so that the hook can be given the same vector before and after.
        if (!hook) return json::store(files, read_file_entries(field));
        std::vector<FileEntry> entries;
        // Declared after the entries, so it runs first on every way out, exceptions included.
        struct After {
          const detail::FilesHook& hook;
          const std::vector<FileEntry>& entries;
          // A destructor is noexcept by default, so an exception leaving the hook's after would
          // end the process.
          ~After() { hook.after(entries); }
        };
        // Called outside the guard's scope: if before throws, after is not called. It sees the
        // vector still empty, along with the size of the whole text.
        hook->before(entries, text.size());
        {
          const After after{*hook, entries};
          auto read = read_file_entries(field, entries, hook->stored);
          // On this return the guard still runs, and after is given whatever entries the vector
          // holds at that point.
          if (!read) return fail(std::move(read.error()));
        }
        // Must stay below the inner scope: the guard has run by then, so after saw the full vector
        // and not one that had been moved from.
        files = std::move(entries);
        return {};
      }
      case InstalledKey::launcher:
        return json::store(launcher, LauncherEntry::read_json(field));
    }
    std::unreachable();
  };
  const auto read_root = [&](json::Value& root) {
    return root.read_object(kInstalledKeys, on_field);
  };
  // The reader that counts on room may look past the end of the text, so it is chosen only when
  // the buffer really goes on there.
  auto read = has_room ? json::read_document_with_room(text, read_root)
                       : json::read_document(text, read_root);
  if (!read) return fail(std::move(read.error()).context(fmt::format("reading {}", path.string())));

  // check_schema is given the path itself, so its error is passed on without a further "reading"
  // context.
  if (auto checked = check_schema(*schema, *platform, path.string()); !checked) {
    return fail(std::move(checked.error()));
  }
  // The game's path has to match one of the recorded files exactly. An empty list of files
  // therefore fails as well.
  const bool game_recorded =
      std::ranges::any_of(*files, [&](const FileEntry& file) { return file.path == *game; });
  if (!game_recorded) {
    return fail(fmt::format("{}: the game is {} and no file it records is at that path",
                            path.string(), *game));
  }
  // Values are given by position and must follow the order of the fields in Installed. The moves
  // come last because the check above still needs the game and the files.
  return Installed{*schema,    *channel,         *platform,         *version,
                   *installed, std::move(*game), std::move(*files), *launcher};
}

}  // namespace

namespace detail {

// Gives nullopt when there is no record, and an error when there is one that cannot be read or
// parsed. Both steps have already put the path in their errors, so none is added here.
Result<std::optional<Installed>> read_record(const InstallLayout& layout, const FilesHook* hook) {
  const auto path = layout.install_record();
  auto text = read_with_room(path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::nullopt;
  // Cuts the room off the view while the bytes stay in the string behind it: for a text of 1000
  // bytes the string holds 1000 plus json::kRoom, and the parser is shown 1000.
  auto record = parse_record(std::string_view(**text).substr(0, (*text)->size() - json::kRoom),
                             path, true, hook);
  if (!record) return fail(std::move(record.error()));
  return std::move(*record);
}

}  // namespace detail

Result<std::optional<Installed>> Installed::read(const InstallLayout& layout) {
  return detail::read_record(layout, nullptr);
}

std::string Installed::to_json() const {
  nlohmann::ordered_json document;
  document["schema"] = schema;
  document["channel"] = channel;
  document["platform"] = platform;
  document["version"] = version;
  document["installed"] = installed;
  document["game"] = game;
  // This refers into the document, whose ordered object keeps its members in a vector. Adding
  // another key may move them, so the files are appended before "launcher" is set and the
  // reference is not used afterwards.
  auto& entries = document["files"] = nlohmann::ordered_json::array();
  for (const auto& file : files) entries.push_back(file);
  document["launcher"] = launcher;
  return document.dump(2);
}

Result<void> Installed::write(const Installed& record, const InstallLayout& layout) {
  return replace(layout.install_record(), [&] { return record.to_json(); });
}

// Stamps the record with the current time, so two records made from one release at different
// moments differ in `installed`.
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

// Leaves out the time of installation, so a record made earlier from the same release still
// matches. The files are compared in order: the same entries in another sequence do not match.
bool Installed::describes(const Release& release, Channel channel) const {
  return schema == 1 && this->channel == channel && platform == release.platform &&
         version == release.version && game == release.game && files == release.files &&
         launcher == release.launcher;
}

// Unlike the install record, this one carries no schema number; a version is all it needs.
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

// Removes the file that in_flight looks for, so after a successful clear the update no longer
// counts as under way.
Result<void> Pending::clear(const InstallLayout& layout) {
  const auto path = layout.pending_record();
  auto removed = hm_platform::files().remove(path);
  if (!removed) {
    return fail(std::move(removed.error()).context(fmt::format("removing {}", path.string())));
  }
  return {};
}

// Only the presence of the file counts. Its contents are not read, so a pending record that would
// not parse still answers true.
Result<bool> Pending::in_flight(const InstallLayout& layout) {
  const auto path = layout.pending_record();
  const auto status = hm_platform::files().status_followed(path);
  if (status) return true;
  // If something on the way to the file is not a folder, the record cannot exist either, and that
  // too means no. Other failures are returned, since they leave the question open.
  if (hm_platform::is_not_found(status.error()) || hm_platform::is_not_a_folder(status.error())) {
    return false;
  }
  return fail(std::move(status.error()).context(fmt::format("looking for {}", path.string())));
}

// Removes the temporary files that record writes of ended processes left in the data root. For
// "install.json.4711.part" the suffix and the record's name are stripped, leaving 4711, and the
// file goes only if that process has ended.
void sweep_abandoned_record_writes(const InstallLayout& layout) {
  constexpr std::string_view kTarget = "hm_core::pending_file";
  auto entries = hm_platform::files().list(layout.root);
  if (!entries) return;  // a data root that cannot be listed has nothing this start can take
  const int own = hm_platform::process_id();
  for (const auto& entry : *entries) {
    if (entry.kind != hm_platform::Kind::regular) continue;
    std::string_view name = entry.name;
    if (!name.ends_with(".part")) continue;
    // Five is the length of ".part".
    name.remove_suffix(5);
    std::string_view digits;
    for (const std::string_view record :
         {std::string_view("install.json."), std::string_view("pending.json."),
          std::string_view("signatures.json.")}) {
      // A name that belongs to none of the three records leaves `digits` empty, and the check
      // below skips it.
      if (name.starts_with(record)) digits = name.substr(record.size());
    }
    // Only the names a record write makes: a process id in plain digits.
    int pid = 0;
    // Parsing alone is not enough: from_chars takes a minus sign and stops quietly at the first
    // other character, so "12x" gives 12 with `end` short of the end. A number too large for an
    // int comes back as an error.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // This process's own id is passed over, as such a file may belong to a write still going on.
    // Asking whether the process has ended comes last, once the name has proved to be well formed.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        digits.starts_with('0') || pid <= 0 || pid == own || !hm_platform::process_has_ended(pid)) {
      continue;
    }
    const fs::path path = layout.root / entry.name;
    // A failed removal is logged and the loop goes on to the next entry. When the call succeeds
    // but reports that it removed nothing, nothing is logged.
    if (auto removed = hm_platform::files().remove_file(path); !removed) {
      hm_core::log::warn(kTarget, "{} was left behind by a write that failed: {}", path.string(),
                         removed.error().to_string());
    } else if (*removed) {
      hm_core::log::info(kTarget, "{} was left by a write that never finished, and is removed",
                         path.string());
    }
  }
}

}  // namespace hm_update
