// The store interface's shared parts, and the store over an origin folder.
#include "store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "platform/thread.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;

constexpr std::size_t kPiece = 1 << 20;

// Past this many bytes a file's chunks are cut on a thread of their own, beside its whole hash:
// cutting and hashing each chunk costs more than the whole hash does, and a large file would
// otherwise hold the publish up on one core. Smaller files are many, and keep the pool busy.
constexpr std::uint64_t kChunkBesideFrom = std::uint64_t{8} << 20;

// Pieces in flight between the reading thread and the cutting one: the memory a large file
// costs beyond its reader's own piece is these, whatever its size.
constexpr std::size_t kPiecesBeside = 3;

// Cuts a file's pieces into chunks on a thread of its own while the caller reads them and hashes
// them whole; each piece is read once, into one of a few buffers the two hand back and forth.
class ChunkingBeside {
 public:
  explicit ChunkingBeside(hm_wire::Chunking& chunking) : chunking_(chunking) {
    for (auto& piece : pieces_) piece.bytes = std::make_unique_for_overwrite<char[]>(kPiece);
    thread_ = std::thread([this] { cut_pieces(); });  // std::system_error when there is none
  }
  ~ChunkingBeside() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next buffer to read into, once the cutting thread is done with it.
  std::span<char> free_piece() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pieces_[write_].full; });
    return {pieces_[write_].bytes.get(), kPiece};
  }
  // Hands the first `size` bytes of the buffer free_piece gave to the cutting thread.
  void hand_over(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      pieces_[write_].size = size;
      pieces_[write_].full = true;
    }
    write_ = (write_ + 1) % kPiecesBeside;
    changed_.notify_all();
  }
  // Waits until every piece handed over is cut, and gives what the cutting thread threw, if
  // anything (memory).
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] {
      return failure_ || std::ranges::none_of(pieces_, [](const Piece& p) { return p.full; });
    });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    bool full = false;
  };

  void cut_pieces() {
    hm_platform::name_this_thread("hm-publish-cut");
    std::size_t read = 0;
    for (;;) {
      Piece* piece = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ending_ || pieces_[read].full; });
        if (!pieces_[read].full) return;  // ending, and nothing left to cut
        piece = &pieces_[read];
      }
      try {
        chunking_.update(std::string_view(piece->bytes.get(), piece->size));
      } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        piece->full = false;
      }
      read = (read + 1) % kPiecesBeside;
      changed_.notify_all();
    }
  }

  hm_wire::Chunking& chunking_;
  std::array<Piece, kPiecesBeside> pieces_;
  std::size_t write_ = 0;  // the reading thread's alone
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Streams `path` through SHA-256, writing each piece to `copy` when there is one. Stops once
// more than `at_most` bytes have been read. With `chunking`, cuts the bytes into chunks as well:
// beside the hashing, on a thread of its own, once the file proves large.
Result<Content> hash_and_copy(const fs::path& path, const BytesSent& read, hm_platform::File* copy,
                              const fs::path& copy_name, std::uint64_t at_most = Store::kWhole,
                              hm_wire::Chunking* chunking = nullptr) {
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  // Not zeroed: most files are far smaller than a piece, and zeroing it cost more than reading.
  const auto own = std::make_unique_for_overwrite<char[]>(kPiece);
  std::optional<ChunkingBeside> beside;
  hm_wire::Sha256 sha;
  std::uint64_t size = 0;
  const auto done = [&]() -> Content {
    if (beside) beside->finish();
    return Content{sha.finish(), size};
  };
  bool may_go_beside = chunking != nullptr;
  for (;;) {
    if (may_go_beside && size >= kChunkBesideFrom) {
      may_go_beside = false;
      try {
        beside.emplace(*chunking);
      } catch (const std::system_error&) {
        // No thread to be had: this one cuts as well.
      }
    }
    const std::span<char> buffer = beside ? beside->free_piece() : std::span(own.get(), kPiece);
    auto got = file->read(buffer);
    if (!got) {
      return fail(std::move(got.error()).context(fmt::format("reading {}", path.native())));
    }
    if (*got == 0) return done();
    std::string_view piece(buffer.data(), *got);
    if (piece.size() > at_most + 1 - size) {
      piece = piece.substr(0, at_most + 1 - size);
    }
    sha.update(piece);
    if (beside) {
      beside->hand_over(piece.size());
    } else if (chunking != nullptr) {
      chunking->update(piece);
    }
    size += piece.size();
    if (read) read(piece.size());
    if (copy != nullptr) {
      if (auto wrote = copy->write(piece); !wrote) {
        return fail(
            std::move(wrote.error()).context(fmt::format("writing {}", copy_name.native())));
      }
    }
    if (size > at_most) return done();
  }
}

// Whether `name` is a temporary file that hm_platform::PendingFile or put_file writes beside its
// final name:
// "{name}.{process id}.part".
bool is_temporary(std::string_view name) {
  if (!name.ends_with(".part")) return false;
  name.remove_suffix(5);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  return std::ranges::all_of(name.substr(dot + 1), [](char c) { return c >= '0' && c <= '9'; });
}

class FolderStore final : public Store {
 public:
  explicit FolderStore(fs::path root) : root_(std::move(root)) {}

  std::string name(std::string_view key) const override { return place(key).native(); }

  // Copies are bound by the disk, and a few at once keep it busy.
  std::size_t parallel() const override { return 4; }

  Result<std::optional<StoredObject>> stat(std::string_view key) const override {
    auto found = files().status(place(key));
    if (!found) {
      if (hm_platform::is_not_found(found.error())) return std::optional<StoredObject>();
      return fail(std::move(found.error()).context(fmt::format("reading {}", name(key))));
    }
    if (found->kind != hm_platform::Kind::regular) return std::optional<StoredObject>();
    return std::optional<StoredObject>(
        StoredObject{std::string(key), found->size, found->modified});
  }

  Result<std::optional<std::string>> read(std::string_view key) const override {
    auto file = files().open(place(key), hm_platform::OpenMode::read);
    if (!file) {
      if (hm_platform::is_not_found(file.error())) return std::optional<std::string>();
      return fail(std::move(file.error()).context(fmt::format("opening {}", name(key))));
    }
    auto text = hm_platform::read_all(*file);
    if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", name(key))));
    return std::optional<std::string>(std::move(*text));
  }

  Result<std::optional<Content>> hash(std::string_view key, std::uint64_t at_most,
                                      hm_wire::Chunking* chunking) const override {
    auto there = stat(key);
    if (!there) return fail(std::move(there.error()));
    if (!*there) return std::optional<Content>();
    auto content = hash_and_copy(place(key), {}, nullptr, {}, at_most, chunking);
    if (!content) return fail(std::move(content.error()));
    return std::optional<Content>(*content);
  }

  Result<bool> holds(std::string_view key, const Content& content) const override {
    // Anything but a correct regular file there, a failure to look included, is written over.
    auto there = hash(key, kWhole, nullptr);
    return there && *there && **there == content;
  }

  Result<std::vector<StoredObject>> list(std::string_view prefix) const override {
    // The folder that holds every key with this prefix.
    const std::size_t slash = prefix.rfind('/');
    const std::string folder(slash == std::string_view::npos ? "" : prefix.substr(0, slash));
    const fs::path start = folder.empty() ? root_ : root_ / folder;
    std::vector<StoredObject> objects;
    if (auto there = files().status(start); !there || there->kind != hm_platform::Kind::folder) {
      if (!there && !hm_platform::is_not_found(there.error())) {
        return fail(std::move(there.error()).context(fmt::format("reading {}", start.native())));
      }
      return objects;
    }
    auto entries = hm_platform::list_tree(start);
    if (!entries) return fail(std::move(entries.error()));
    for (const auto& entry : *entries) {
      if (entry.kind != hm_platform::Kind::regular) continue;
      std::string key = entry.path.lexically_relative(root_).generic_string();
      if (!key.starts_with(prefix)) continue;
      auto found = files().status(entry.path);
      if (!found) {
        if (hm_platform::is_not_found(found.error())) continue;  // removed meanwhile
        return fail(
            std::move(found.error()).context(fmt::format("reading {}", entry.path.native())));
      }
      objects.push_back({std::move(key), found->size, found->modified});
    }
    std::ranges::sort(objects, {}, &StoredObject::key);
    return objects;
  }

  Result<void> put_file(std::string_view key, const fs::path& source, const Content& content,
                        const BytesSent& sent) override {
    const fs::path target = place(key);
    if (auto made = make_parent(target); !made) return made;
    const fs::path part = hm_platform::PendingFile::temporary_for(target);
    auto copy = files().open(part, hm_platform::OpenMode::create);
    if (!copy) {
      return fail(std::move(copy.error()).context(fmt::format("creating {}", part.native())));
    }
    auto copied = hash_and_copy(source, sent, &*copy, part);
    Result<void> flushed;
    if (copied) flushed = copy->sync();
    if (auto closed = copy->close(); !closed && flushed) flushed = std::move(closed);
    auto discard = [&](hm_core::Error error) {
      (void)files().remove_file(part);
      return fail(std::move(error));
    };
    if (!copied) return discard(std::move(copied.error()));
    if (!flushed) {
      return discard(std::move(flushed.error()).context(fmt::format("writing {}", part.native())));
    }
    if (*copied != content) {
      return discard(
          hm_core::Error(fmt::format("{} changed while it was being published", source.native())));
    }
    if (auto renamed = files().rename(part, target); !renamed) {
      return discard(
          std::move(renamed.error()).context(fmt::format("renaming {} into place", part.native())));
    }
    return {};
  }

  Result<void> put_text(std::string_view key, std::string_view text) override {
    const fs::path target = place(key);
    if (auto made = make_parent(target); !made) return made;
    auto pending = hm_platform::PendingFile::write(target, text);
    if (!pending) return fail(std::move(pending.error()));
    return hm_platform::PendingFile::commit(std::move(*pending));
  }

  // A copy killed before its rename leaves its temporary file, "{key}.{process id}.part".
  Result<std::vector<Unfinished>> unfinished(std::string_view prefix) const override {
    auto listed = list(prefix);
    if (!listed) return fail(std::move(listed.error()));
    std::vector<Unfinished> found;
    for (auto& object : *listed) {
      if (!is_temporary(object.key)) continue;
      std::string key = object.key.substr(0, object.key.rfind('.', object.key.size() - 6));
      found.push_back({std::move(key), std::move(object.key), object.modified});
    }
    return found;
  }

  Result<void> abort(const Unfinished& upload) override { return remove(upload.id); }

  Result<void> remove(std::string_view key) override {
    if (auto removed = files().remove_file(place(key));
        !removed && !hm_platform::is_not_found(removed.error())) {
      return fail(std::move(removed.error()).context(fmt::format("removing {}", name(key))));
    }
    return {};
  }

 private:
  fs::path place(std::string_view key) const { return root_ / fs::path(std::string(key)); }

  static Result<void> make_parent(const fs::path& target) {
    if (auto made = files().make_folders(target.parent_path()); !made) {
      return fail(std::move(made.error())
                      .context(fmt::format("creating {}", target.parent_path().native())));
    }
    return {};
  }

  fs::path root_;
};

}  // namespace

Result<bool> Store::holds(std::string_view key, const Content& content) const {
  auto there = stat(key);
  if (!there) return fail(std::move(there.error()));
  return *there && (*there)->size == content.size;
}

Result<std::vector<bool>> Store::holding(const std::vector<Needed>& objects) const {
  // Not a vector<bool>: its elements share bytes, and threads write them at once.
  std::vector<char> answers(objects.size(), 0);
  auto asked = run_parallel_until_failure(parallel() * 2, objects.size(), [&](std::size_t i) {
    auto held = holds(objects[i].key, objects[i].content);
    if (!held) return Result<void>(std::unexpected(std::move(held.error())));
    answers[i] = *held;
    return Result<void>();
  });
  if (!asked) return fail(std::move(asked.error()));
  std::vector<bool> held(answers.begin(), answers.end());
  return held;
}

std::unique_ptr<Store> folder_store(fs::path root) {
  return std::make_unique<FolderStore>(std::move(root));
}

Result<Content> hash_file(const fs::path& path, const BytesSent& read,
                          hm_wire::Chunking* chunking) {
  return hash_and_copy(path, read, nullptr, {}, Store::kWhole, chunking);
}

}  // namespace hm_publish
