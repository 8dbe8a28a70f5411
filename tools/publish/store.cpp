// The store interface's shared parts, and the store over an origin folder.
#include "store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "parallel.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;

constexpr std::size_t kPiece = 1 << 20;

// Streams `path` through SHA-256, writing each piece to `copy` when there is one. Stops once
// more than `at_most` bytes have been read.
Result<Content> hash_and_copy(const fs::path& path, const BytesSent& read, hm_platform::File* copy,
                              const fs::path& copy_name, std::uint64_t at_most = Store::kWhole,
                              hm_wire::Chunking* chunking = nullptr) {
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  std::vector<char> buffer(kPiece);
  hm_wire::Sha256 sha;
  std::uint64_t size = 0;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) {
      return fail(std::move(got.error()).context(fmt::format("reading {}", path.native())));
    }
    if (*got == 0) return Content{sha.finish(), size};
    std::string_view piece(buffer.data(), *got);
    if (piece.size() > at_most + 1 - size) {
      piece = piece.substr(0, at_most + 1 - size);
    }
    sha.update(piece);
    if (chunking != nullptr) chunking->update(piece);
    size += piece.size();
    if (read) read(piece.size());
    if (copy != nullptr) {
      if (auto wrote = copy->write(piece); !wrote) {
        return fail(
            std::move(wrote.error()).context(fmt::format("writing {}", copy_name.native())));
      }
    }
    if (size > at_most) return Content{sha.finish(), size};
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
