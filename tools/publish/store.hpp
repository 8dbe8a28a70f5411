// Where a release origin's objects are kept: a folder on this machine, a bucket of an
// S3-compatible object store, or (for reading only) a web address that serves an origin.
//
// Keys are the origin's own paths, "/"-separated and relative to its root:
//   blob/{digest}  chunks/{digest}  download/{bootstrap name}  release/{platform}/{version}.json
//   channel/{channel}/{platform}.json
// and the tools' own locks, which no launcher reads: locks/{kind}-{id}.json (lock.hpp).
// Every store is safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "wire/bootstrap_name.hpp"
#include "wire/channel.hpp"
#include "wire/chunk_index.hpp"
#include "wire/digest.hpp"
#include "wire/origin_keys.hpp"

namespace hm_publish {

// The content of one file or object: what a manifest says of it.
struct Content {
  hm_wire::Digest digest;
  std::uint64_t size = 0;
  friend bool operator==(const Content&, const Content&) = default;
};

// One object of a store, as a listing or a look at it tells.
struct StoredObject {
  std::string key;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // when it was last written, seconds since 1970 UTC; 0 if unknown
};

// An upload that was begun and never finished (a tool killed part way).
struct Unfinished {
  std::string key;           // the object it was to make
  std::string id;            // the store's name for the upload
  std::int64_t started = 0;  // seconds since 1970 UTC; 0 if unknown
};

// One object a release needs at its origin, and what it must hold.
struct Needed {
  std::string key;
  Content content;
};

// Told the number of bytes each time more of a file has gone up. Called from many threads; a
// failed attempt's bytes are not taken back.
using BytesSent = std::function<void(std::uint64_t)>;

class Store {
 public:
  virtual ~Store() = default;

  // How a maker reads the object's place in messages: a path, "s3://bucket/prefix/key", or an
  // address.
  virtual std::string name(std::string_view key) const = 0;

  // Whether objects can be written (false for a web address).
  virtual bool writable() const { return true; }

  // How many transfers are worth running at once against this store.
  virtual std::size_t parallel() const = 0;

  // The object at `key`, or nullopt when there is none. Fails naming the request.
  virtual hm_core::Result<std::optional<StoredObject>> stat(std::string_view key) const = 0;

  // The object's bytes as text (documents: at most 32 MiB), or nullopt when there is none.
  virtual hm_core::Result<std::optional<std::string>> read(std::string_view key) const = 0;

  // The SHA-256 and size of the object's bytes, read whole; nullopt when there is none. Reading
  // stops once more than `at_most` bytes have come, so a body that never ends ends here: a size
  // above `at_most` then says only that the object holds more than that. With `chunking`, the
  // bytes are cut into chunks as they are read too (what check --deep compares an index with).
  virtual hm_core::Result<std::optional<Content>> hash(
      std::string_view key, std::uint64_t at_most = kWhole,
      hm_wire::Chunking* chunking = nullptr) const = 0;
  static constexpr std::uint64_t kWhole = UINT64_MAX - 1;

  // Whether the object at `key` is there and holds `content`, as far as this store can tell
  // without reading it: the size for an object store. A folder reads it through.
  virtual hm_core::Result<bool> holds(std::string_view key, const Content& content) const;

  // holds() for each of `objects`, in their order. Asks about each object in parallel unless a
  // store has a cheaper way (an object store lists the folders they are in).
  virtual hm_core::Result<std::vector<bool>> holding(const std::vector<Needed>& objects) const;

  // Every object whose key starts with `prefix`, in key order.
  virtual hm_core::Result<std::vector<StoredObject>> list(std::string_view prefix) const = 0;

  // Makes `key` hold the bytes of the file `source`, which were read as `content`. The object
  // appears whole or not at all; a source that no longer reads as `content` fails (naming the
  // source) and leaves the object as it was.
  virtual hm_core::Result<void> put_file(std::string_view key, const std::filesystem::path& source,
                                         const Content& content, const BytesSent& sent) = 0;

  // Makes `key` hold `text`, whole or not at all.
  virtual hm_core::Result<void> put_text(std::string_view key, std::string_view text) = 0;

  // Deletes the object at `key`; one already gone is no error.
  virtual hm_core::Result<void> remove(std::string_view key) = 0;

  // The uploads under `prefix` that were begun and never finished: an object store's multipart
  // uploads (their parts are kept, and billed, until they are aborted), a folder's temporary
  // copies. None for a store that has no such thing.
  virtual hm_core::Result<std::vector<Unfinished>> unfinished(std::string_view prefix) const {
    (void)prefix;
    return std::vector<Unfinished>();
  }

  // Aborts the upload, dropping what it had sent; one already gone is no error.
  virtual hm_core::Result<void> abort(const Unfinished& upload) {
    (void)upload;
    return {};
  }
};

// A store over the origin folder `root` (made when the first object is written). Objects are
// written beside their place and renamed into it, flushed first.
std::unique_ptr<Store> folder_store(std::filesystem::path root);

// The keys of an origin's objects.
using hm_wire::blob_key;
using hm_wire::download_key;
using hm_wire::manifest_key;
using hm_wire::pointer_key;

// Streams the file through SHA-256 in 1 MiB pieces, telling `read` of each piece's bytes, and
// cutting them into chunks with `chunking` when given (so a blob's index costs no second read).
// Fails with "opening {}" or "reading {}" over the cause.
hm_core::Result<Content> hash_file(const std::filesystem::path& path, const BytesSent& read = {},
                                   hm_wire::Chunking* chunking = nullptr);

}  // namespace hm_publish
