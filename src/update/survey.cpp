// The quick survey of a recorded install: file types and sizes only, never contents, checked
// on several threads; at a start, while the record is still being read.
#include "update/survey.hpp"

#include <limits.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <execution>
#include <mutex>
#include <thread>

#include "platform/held_folder.hpp"
#include "platform/thread.hpp"
#include "update/record_reading.hpp"
#include "update/state.hpp"

namespace hm_update {
namespace {

// A relative path's text is its native form where the separator is '/'.
constexpr bool native_is_text = std::filesystem::path::preferred_separator == '/';

// Files are swept in runs of this many, each on one thread with the folder it is in held open.
constexpr std::size_t kRun = 512;

// A piece of a record's path as the C string a status read takes, copied to the stack: the
// workers allocate nothing, so none of them draws on an allocator arena of its own, each of which
// starts with pages the system must first clear. Anything longer than a path can be is copied to
// the heap (and is then not found).
class Terminated {
 public:
  const char* of(std::string_view text) {
    if (text.size() < sizeof(near_)) {
      std::memcpy(near_, text.data(), text.size());
      near_[text.size()] = '\0';
      return near_;
    }
    far_.assign(text);
    return far_.c_str();
  }

 private:
  char near_[PATH_MAX];
  std::string far_;
};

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
  Terminated parent_path, name;
  for (std::size_t i = start; i < end; ++i) {
    const std::string& text = files[i].path.str();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos) {
      look(i, root->regular_file_size(text.c_str()));
      continue;
    }
    const std::string_view parent(text.data(), slash);
    if (!folder || parent != folder_text) {
      folder = root->open(parent_path.of(parent));
      folder_text = parent;
      if (!folder) {
        // Not a folder that can be held (missing, or no folder at all): this file alone is
        // asked after whole, which gives the same answer.
        look(i, root->regular_file_size(text.c_str()));
        folder_text = {};
        continue;
      }
    }
    look(i, folder->regular_file_size(name.of(std::string_view(text).substr(slash + 1))));
  }
}

// The fewest bytes of record text one file entry takes: {"path":"a","sha256":"<64 digits>",
// "size":0}. No record holds more entries than its text has room for, so room reserved from the
// text's length is never outgrown by a record that parses.
constexpr std::size_t kSmallestEntryText = 97;

// Sweeps a record's files while it is being read. The reader stores entries into room reserved
// up front, which they never outgrow (kSmallestEntryText), and shares them in runs; workers take
// runs in order as they are shared, so the status reads overlap the parsing.
class SweepWhileReading {
 public:
  explicit SweepWhileReading(const InstallLayout& layout)
      : layout_(layout), root_(hm_platform::HeldFolder::open(layout.root)) {}

  ~SweepWhileReading() { stop_sharing(); }

  // Before the first entry: room for every entry `text_size` bytes can hold, and the workers.
  void before(std::vector<FileEntry>& entries, std::size_t text_size) {
    assert(!files_);  // one files array per record: a second is refused before it is read
    entries.reserve(text_size / kSmallestEntryText + 1);
    files_ = entries.data();
    room_ = entries.capacity();
    found_.resize(room_);
    const unsigned cores = std::max(2U, hm_platform::usable_processors());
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
    // Workers read the entries where they stand: the next entry must not move the vector.
    assert(count < room_);
    if (count % kRun == 0) share(count);
  }

  // After the files array is read, or has failed to be (`entries` then holds what was read):
  // shares the last entries, sweeps beside the workers until every run is done and joins them.
  // No worker touches an entry once this returns.
  void after(const std::vector<FileEntry>& entries) {
    assert(entries.data() == files_ && entries.size() <= room_);
    share(entries.size());
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    work();
    workers_.clear();  // joins
    found_.resize(entries.size());
  }

  // One Found per entry the last `after` saw.
  std::vector<Found> found() && { return std::move(found_); }

 private:
  void share(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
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
  [[maybe_unused]] std::size_t room_ = 0;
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

hm_core::Result<std::optional<SweptRecord>> Installed::read_and_sweep(const InstallLayout& layout) {
  SweepWhileReading sweeping(layout);
  std::vector<FileEntry>* reading = nullptr;
  const auto before = [&](std::vector<FileEntry>& entries, std::size_t text_size) {
    reading = &entries;
    sweeping.before(entries, text_size);
  };
  const auto stored = [&] { sweeping.stored(reading->size()); };
  const auto after = [&](const std::vector<FileEntry>& entries) { sweeping.after(entries); };
  const detail::FilesHook hook{before, stored, after};
  auto record = detail::read_record(layout, &hook);
  if (!record) return hm_core::fail(std::move(record.error()));
  if (!*record) return std::nullopt;
  auto found = std::move(sweeping).found();
  // A record parses only with its files read, so the answer is for exactly these.
  return SweptRecord{std::move(**record), std::move(found)};
}

}  // namespace hm_update
