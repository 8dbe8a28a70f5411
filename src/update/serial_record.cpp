/*
 * Keeps the highest serial taken for each origin, channel and platform, and decides whether a
 * signed pointer may still be admitted. Text from disk passes through parse, which builds the
 * entries one by one and refuses a second entry for the same three values; highest and take then
 * search that list. The admission check only compares the values it is given and changes no
 * record, so remembering an admitted serial takes a separate call to take, and keeping it on disk
 * a further call to write.
 */
#include "update/serial_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "wire/json.hpp"
#include "wire/json_write.hpp"

namespace hm_update {
namespace {

using hm_core::fail;
using hm_core::Result;
namespace json = hm_wire::json;

enum class RecordKey { schema, serials };
constexpr auto kRecordKeys =
    json::key_table<RecordKey>({{RecordKey::schema, "schema"}, {RecordKey::serials, "serials"}});
enum class EntryKey { origin, channel, platform, serial };
constexpr auto kEntryKeys = json::key_table<EntryKey>({{EntryKey::origin, "origin"},
                                                       {EntryKey::channel, "channel"},
                                                       {EntryKey::platform, "platform"},
                                                       {EntryKey::serial, "serial"}});

// Reads one element of "serials". An object that lacks one of the keys makes read_object fail, so
// once its result has been checked all four optionals hold a value and can be dereferenced.
Result<SerialRecord::Entry> read_entry(json::Value& value) {
  std::optional<std::string> origin;
  std::optional<Channel> channel;
  std::optional<hm_core::Platform> platform;
  std::optional<std::uint64_t> serial;
  auto read = value.read_object(kEntryKeys, [&](EntryKey key, json::Value& field) -> Result<void> {
    switch (key) {
      case EntryKey::origin:
        return json::store(origin, field.read_string());
      case EntryKey::channel:
        return json::store(channel, field.read_channel());
      case EntryKey::platform:
        return json::store(platform, field.read_platform());
      case EntryKey::serial: {
        auto number = field.read_u64();
        // Only a number that was read is compared with 0; a failed read falls through to
        // json::store with its own error.
        if (number && *number == 0) return fail(field.error_here("a serial is at least 1"));
        return json::store(serial, std::move(number));
      }
    }
    // Every enumerator returns from the switch. A key added to the table without a case here would
    // reach this point, which is undefined behaviour.
    std::unreachable();
  });
  if (!read) return fail(std::move(read.error()));
  return SerialRecord::Entry{std::move(*origin), *channel, *platform, *serial};
}

}  // namespace

Result<SerialRecord> SerialRecord::parse(std::string_view text) {
  return json::read_document<SerialRecord>(text, [&](json::Value& root) -> Result<SerialRecord> {
    std::optional<std::uint32_t> schema;
    std::optional<std::vector<Entry>> entries;
    auto read =
        root.read_object(kRecordKeys, [&](RecordKey key, json::Value& field) -> Result<void> {
          switch (key) {
            case RecordKey::schema:
              return json::store(schema, field.read_u32());
            case RecordKey::serials: {
              // Gathered in a local vector and handed to `entries` only once the whole array has
              // been read.
              std::vector<Entry> read_entries;
              auto array = field.read_array([&](json::Value& element) -> Result<void> {
                auto entry = read_entry(element);
                if (!entry) return fail(std::move(entry.error()));
                read_entries.push_back(std::move(*entry));
                return {};
              });
              if (!array) return fail(std::move(array.error()));
              entries = std::move(read_entries);
              return {};
            }
          }
          std::unreachable();
        });
    if (!read) return fail(std::move(read.error()));
    // Looked at after all fields are read, so a document whose "serials" cannot be read fails with
    // that error first, whatever its schema.
    if (*schema != 1) {
      return fail(fmt::format("it is of schema {}, and this launcher reads schema 1", *schema));
    }
    SerialRecord record;
    for (auto& entry : *entries) {
      // The half-built record serves as the lookup for duplicates: with two entries for stable
      // macos-arm64 of one origin, the first is already in entries_ when the second is looked up.
      // The test is whether a serial is present, not what it is.
      if (record.highest(entry.origin, entry.channel, entry.platform)) {
        return fail(fmt::format("it gives {} {} of {} twice", to_string(entry.channel),
                                hm_core::to_string(entry.platform), entry.origin));
      }
      record.entries_.push_back(std::move(entry));
    }
    return record;
  });
}

Result<SerialRecord> SerialRecord::read(const InstallLayout& layout) {
  const auto path = layout.signature_record();
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    // Only a missing file counts as an empty record. Any other failure is returned, or a record
    // that could not be opened would pass for one that remembers nothing.
    if (hm_platform::is_not_found(file.error())) return SerialRecord{};
    return fail(std::move(file.error()).context(fmt::format("reading {}", path.string())));
  }
  auto text = hm_platform::read_all(*file);
  (void)file->close();  // nothing was written: a failure to close loses nothing
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  auto record = parse(*text);
  if (!record) {
    return fail(std::move(record.error()).context(fmt::format("reading {}", path.string())));
  }
  return record;
}

std::optional<std::uint64_t> SerialRecord::highest(std::string_view origin, Channel channel,
                                                   hm_core::Platform platform) const {
  for (const auto& entry : entries_) {
    // At most one entry can match, since parse refuses duplicates and take updates in place, so
    // the first match is the answer.
    if (entry.origin == origin && entry.channel == channel && entry.platform == platform) {
      return entry.serial;
    }
  }
  return std::nullopt;
}

// The serial must be at least 1, because parse refuses a record that holds 0.
bool SerialRecord::take(std::string_view origin, Channel channel, hm_core::Platform platform,
                        std::uint64_t serial) {
  for (auto& entry : entries_) {
    if (entry.origin == origin && entry.channel == channel && entry.platform == platform) {
      // Serials only go up: with 5 remembered, 5 and 3 change nothing and return false, while 9
      // replaces it and returns true.
      if (serial <= entry.serial) return false;
      entry.serial = serial;
      return true;
    }
  }
  entries_.push_back(Entry{std::string(origin), channel, platform, serial});
  return true;
}

// ordered_json keeps keys in the order they are inserted, and the entries follow in the order they
// were first taken.
std::string SerialRecord::to_json() const {
  nlohmann::ordered_json document;
  document["schema"] = 1;
  document["serials"] = nlohmann::ordered_json::array();
  for (const auto& entry : entries_) {
    nlohmann::ordered_json item;
    item["origin"] = entry.origin;
    item["channel"] = entry.channel;
    item["platform"] = entry.platform;
    item["serial"] = entry.serial;
    document["serials"].push_back(std::move(item));
  }
  return document.dump(2);
}

Result<void> SerialRecord::write(const InstallLayout& layout) const {
  const auto path = layout.signature_record();
  std::string bytes;
  try {
    // Done before any file is touched, so a record that cannot be serialised leaves the one on
    // disk as it was.
    bytes = to_json();
  } catch (const nlohmann::json::exception& e) {
    // An origin given on the command line that is not UTF-8.
    return fail(hm_core::Error(e.what()).context(fmt::format("writing {}", path.string())));
  }
  auto file = hm_platform::PendingFile::write(path, bytes);
  if (!file) return fail(std::move(file.error()));
  return hm_platform::PendingFile::commit(std::move(*file));
}

Result<void> admit_pointer(const Statement& statement, std::string_view shown,
                           std::optional<std::uint64_t> highest, const Timestamp& now) {
  // A pointer is still admitted at the very second of its expiry, and one that states no expiry
  // passes this check. Expiry comes first, so a pointer that is both expired and too low is
  // reported as expired.
  if (statement.expires && now > *statement.expires) {
    return fail(fmt::format("{}'s signature expired at {}", shown, *statement.expires));
  }
  // Compared only when the statement carries a serial and one was taken before. With 6 taken, 5 is
  // refused and 6 passes.
  if (statement.serial && highest && *statement.serial < *highest) {
    return fail(fmt::format(
        "{} is signed with serial {}, below serial {} already taken from this origin: an older "
        "pointer is being served again",
        shown, *statement.serial, *highest));
  }
  return {};
}

}  // namespace hm_update
