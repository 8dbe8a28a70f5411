#include "update/state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <execution>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/file_status.hpp"
#include "platform/files.hpp"
#include "update/json.hpp"
#include "update/pending_file.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;

// The whole file followed by json::kRoom bytes of room for the reader (not part of the text), or
// nullopt when there is none; any other failure is "reading {}". The record is read on every
// start, so it is read once, straight into its place: no zero-filling first and no second copy,
// which for a large record cost more than parsing it.
Result<std::optional<std::string>> read_with_room(const fs::path& path) {
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    if (hm_platform::is_not_found(file.error())) return std::nullopt;
    return fail(std::move(file.error()).context(fmt::format("reading {}", path.string())));
  }
  auto read = [&]() -> Result<std::string> {
    auto length = file->size();
    if (!length) return fail(std::move(length.error()));
    std::string text;
    std::size_t used = 0;
    // Sized from the file's length, plus one byte to see the end; a file that grows meanwhile is
    // still read to its end.
    std::size_t want = static_cast<std::size_t>(*length) + 1;
    for (;;) {
      text.resize_and_overwrite(want + json::kRoom, [&](char*, std::size_t n) { return n; });
      hm_platform::fill_in_pages(text.data() + used, text.size() - used);
      auto got = file->read(std::span(text.data() + used, want - used));
      if (!got) return fail(std::move(got.error()));
      if (*got == 0) break;
      used += *got;
      if (used == want) want *= 2;
    }
    text.resize(used + json::kRoom);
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
    bytes = serialise();
  } catch (const nlohmann::json::exception& e) {
    return fail(hm_core::Error(e.what()).context(fmt::format("writing {}", path.string())));
  }
  auto file = hm_core::PendingFile::write(path, bytes);
  if (!file) return fail(std::move(file.error()));
  return hm_core::PendingFile::commit(std::move(*file));
}

// A relative path's text is its native form where the separator is '/'.
constexpr bool native_is_text = fs::path::preferred_separator == '/';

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

// What a reader of the "files" array may do besides storing them: reserve room up front (told the
// whole record text's length), hear of each entry once it is in place, and see the entries once
// more when the array has been read (or has failed to be), before they move or go.
struct FilesHook {
  json::FunctionRef<void(std::vector<FileEntry>&, std::size_t)> before;
  json::FunctionRef<void()> stored;
  json::FunctionRef<void(const std::vector<FileEntry>&)> after;
};

Result<Installed> parse_record(std::string_view text, const fs::path& path, bool has_room,
                               const FilesHook* hook);

}  // namespace

Result<Installed> Installed::parse(std::string_view text, const fs::path& path) {
  return parse_record(text, path, false, nullptr);
}

Result<Installed> Installed::parse(std::string_view text, const fs::path& path, bool has_room) {
  return parse_record(text, path, has_room, nullptr);
}

namespace {

Result<Installed> parse_record(std::string_view text, const fs::path& path, bool has_room,
                               const FilesHook* hook) {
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
        if (!hook) return json::store(files, read_file_entries(field));
        std::vector<FileEntry> entries;
        // Declared after the entries, so it runs first on every way out, exceptions included.
        struct After {
          const FilesHook& hook;
          const std::vector<FileEntry>& entries;
          ~After() { hook.after(entries); }
        };
        hook->before(entries, text.size());
        {
          const After after{*hook, entries};
          auto read = read_file_entries(field, entries, hook->stored);
          if (!read) return fail(std::move(read.error()));
        }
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
  auto read = has_room ? json::read_document_with_room(text, read_root)
                       : json::read_document(text, read_root);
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

}  // namespace

namespace {

// The record in the data root, read where it stands, or nullopt when there is none.
Result<std::optional<Installed>> read_record(const InstallLayout& layout, const FilesHook* hook) {
  const auto path = layout.install_record();
  auto text = read_with_room(path);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::nullopt;
  auto record = parse_record(std::string_view(**text).substr(0, (*text)->size() - json::kRoom),
                             path, true, hook);
  if (!record) return fail(std::move(record.error()));
  return std::move(*record);
}

}  // namespace

Result<std::optional<Installed>> Installed::read(const InstallLayout& layout) {
  return read_record(layout, nullptr);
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

bool Installed::describes(const Release& release, Channel channel) const {
  return schema == 1 && this->channel == channel && platform == release.platform &&
         version == release.version && game == release.game && files == release.files &&
         launcher == release.launcher;
}

namespace {

// Files are swept in runs of this many, each on one thread with the folder it is in held open.
constexpr std::size_t kRun = 512;

// Records what is at files[start, end) into found[start, end). Looked up from the folders held
// open: a record lists a folder's files one after another, so each status read walks one name,
// and no native path is built per file. Without a held data root every path is tried whole (and
// is then most likely not there).
void sweep_run(const hm_platform::HeldFolder* root, const InstallLayout& layout,
               const FileEntry* files, Found* found, std::size_t start, std::size_t end) {
  const auto look = [&](std::size_t i, std::optional<std::uint64_t> size) {
    found[i] = Found{.present = size.has_value(),
                     .right_size = size.has_value() && *size == files[i].size};
  };
  if (!root || !native_is_text) {
    for (std::size_t i = start; i < end; ++i) {
      look(i, hm_platform::regular_file_size(files[i].path.to_native(layout.root)));
    }
    return;
  }
  std::string_view folder_text;
  std::optional<hm_platform::HeldFolder> folder;
  std::string name;
  for (std::size_t i = start; i < end; ++i) {
    const std::string& text = files[i].path.str();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
      look(i, root->regular_file_size(text.c_str()));
      continue;
    }
    const std::string_view parent(text.data(), slash);
    if (!folder || parent != folder_text) {
      folder = root->open(std::string(parent).c_str());
      folder_text = parent;
      if (!folder) {
        // Not a folder that can be held (missing, or no folder at all): this file alone is
        // asked after whole, which gives the same answer.
        look(i, root->regular_file_size(text.c_str()));
        folder_text = {};
        continue;
      }
    }
    name.assign(text, slash + 1);
    look(i, folder->regular_file_size(name.c_str()));
  }
}

// The fewest bytes of record text one file entry takes: {"path":"a","sha256":"<64 digits>",
// "size":0}. No record holds more entries than its text has room for, so room reserved from the
// text's length is never outgrown by a record that parses.
constexpr std::size_t kSmallestEntryText = 97;

// Sweeps a record's files while it is being read. The reader stores entries into room reserved
// up front and shares them in runs; workers take runs in order as they are shared, so the status
// reads overlap the parsing. Were the room ever outgrown (the vector about to move), sharing
// stops first and the reader sweeps the rest itself at the end.
class SweepWhileReading {
 public:
  explicit SweepWhileReading(const InstallLayout& layout)
      : layout_(layout), root_(hm_platform::HeldFolder::open(layout.root)) {}

  ~SweepWhileReading() { stop_sharing(); }

  // Before the first entry: room for every entry `text_size` bytes can hold, and the workers.
  void before(std::vector<FileEntry>& entries, std::size_t text_size) {
    if (files_) return;  // one files array per record; a second is refused by the reader
    entries.reserve(text_size / kSmallestEntryText + 1);
    files_ = entries.data();
    room_ = entries.capacity();
    found_.resize(room_);
    const unsigned cores = std::max(2U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i + 1 < std::min(cores, 8U); ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers; the reader sweeps what they leave
      }
    }
  }

  // After each entry is stored, `count` of them in all.
  void stored(std::size_t count) {
    if (count == room_) {
      share(count);
      stop_sharing();  // the next entry moves the vector
    } else if (count % kRun == 0) {
      share(count);
    }
  }

  // After the files array is read, or has failed to be (`entries` then holds what was read):
  // shares the last entries, sweeps beside the workers until every shared run is done, joins
  // them, then sweeps whatever was never shared. No worker touches an entry once this returns.
  void after(const std::vector<FileEntry>& entries) {
    if (entries.data() == files_) share(entries.size());
    std::unique_lock lock(mutex_);
    const bool open = !closed_;
    closed_ = true;
    lock.unlock();
    changed_.notify_all();
    if (open) work();
    workers_.clear();  // joins
    const std::size_t swept = std::min(shared_, entries.size());
    found_.resize(entries.size());
    sweep_run(root_ ? &*root_ : nullptr, layout_, entries.data(), found_.data(), swept,
              entries.size());
  }

  // One Found per entry the last `after` saw.
  std::vector<Found> found() && { return std::move(found_); }

 private:
  void share(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      shared_ = count;
    }
    changed_.notify_all();
  }

  // No more sharing; returns once no worker touches the entries again.
  void stop_sharing() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    workers_.clear();  // joins
  }

  void work() {
    for (;;) {
      std::size_t start, end;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || shared_ >= (next_ + 1) * kRun; });
        start = next_ * kRun;
        if (start >= shared_) return;  // sharing is over and every shared run is taken
        end = std::min(start + kRun, shared_);
        ++next_;
      }
      sweep_run(root_ ? &*root_ : nullptr, layout_, files_, found_.data(), start, end);
    }
  }

  const InstallLayout& layout_;
  const std::optional<hm_platform::HeldFolder> root_;
  const FileEntry* files_ = nullptr;  // the reserved room, which the entries never leave
  std::size_t room_ = 0;
  std::vector<Found> found_;
  std::vector<std::jthread> workers_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t shared_ = 0;  // entries the workers may sweep
  std::size_t next_ = 0;    // the first run no worker has taken
  bool closed_ = false;     // no more will be shared
};

}  // namespace

std::vector<Found> Installed::sweep(const Installed& record, const InstallLayout& layout) {
  std::vector<Found> found(record.files.size());
  const auto root = hm_platform::HeldFolder::open(layout.root);
  std::vector<std::size_t> runs;
  for (std::size_t start = 0; start < record.files.size(); start += kRun) runs.push_back(start);
  std::for_each(std::execution::par, runs.begin(), runs.end(), [&](std::size_t start) {
    sweep_run(root ? &*root : nullptr, layout, record.files.data(), found.data(), start,
              std::min(start + kRun, record.files.size()));
  });
  return found;
}

Result<std::optional<SweptRecord>> Installed::read_and_sweep(const InstallLayout& layout) {
  SweepWhileReading sweeping(layout);
  std::vector<FileEntry>* reading = nullptr;
  const auto before = [&](std::vector<FileEntry>& entries, std::size_t text_size) {
    reading = &entries;
    sweeping.before(entries, text_size);
  };
  const auto stored = [&] { sweeping.stored(reading->size()); };
  const auto after = [&](const std::vector<FileEntry>& entries) { sweeping.after(entries); };
  const FilesHook hook{before, stored, after};
  auto record = read_record(layout, &hook);
  if (!record) return fail(std::move(record.error()));
  if (!*record) return std::nullopt;
  auto found = std::move(sweeping).found();
  // A record parses only with its files read, so the answer is for exactly these.
  return SweptRecord{std::move(**record), std::move(found)};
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
