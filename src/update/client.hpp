// The launcher's only network client: reads channel pointers, release manifests and blobs (whole,
// or byte ranges of them) from one release origin over HTTPS.
//
//   channel pointer   {origin}/channel/{channel}/{platform}.json    connect 3 s, whole 5 s
//   release manifest  {origin}/release/{platform}/{version}.json    connect 15 s, whole 30 s
//   blob              {origin}/blob/{64 hex digits}                 connect 15 s, no whole limit
//
// An attempt that moves less than 100 bytes a second for the stall window (30 s unless a test
// shortens it) ends as a time-out: an origin that has stopped sending never holds the player for
// the whole of a request's time-out. For blobs and ranges this cut-off is the only one: a big
// blob on a slow line may take hours, and finishes as long as it keeps moving.
//
// Every request is retried up to 4 attempts, 0.5 s, 1 s and 2 s apart, when its failure may pass
// (statuses 408, 429 and 500 and above, connections that fail or break, time-outs and stalls,
// names that do not resolve, malformed answers); anything else fails at once, response headers of
// more than 256 KiB and an option the HTTP client refuses among them. Redirects are followed to
// http and https addresses, but from an https origin to https addresses only. Each retry is a
// warning in the log (target hm_update::client); the final error reads "GET /{path} after {n}
// attempts" over the last attempt's error.
//
// Blobs and ranges go on where an attempt broke: the next asks for the bytes not yet come
// ("Range: bytes={n}-" for a blob, the rest of the range for a range), the hash carried on, and
// only attempts that brought nothing count against the 4, so a transfer that keeps moving through
// any number of breaks finishes; the final error still counts every attempt made. A resumption
// answered with the whole blob (200), or with a 206 for other bytes, begins the blob again from
// its first byte: the file cut back, a new hash, the bytes counted so far taken back.
//
// A Reader given trusted keys reads each pointer and manifest together with its signature file
// ({path}.{the document's SHA-256}.sig, asked for right after it under the same time-outs and
// retries) and refuses the document, before parsing it, unless one of theirs signs a statement
// of its exact bytes. A signature missing, or made for other bytes or another document, may be a
// publish between its two writes or a cache holding one of them longer: the document and its
// signature are then read once more before the refusal. A refusal is final: the origin answered.
// Without keys no signature file is ever asked for.
//
// One Reader serves every thread of a run: it keeps a small pool of HTTP handles, each holding its
// connections open for reuse, and shares DNS answers and TLS sessions between them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "update/progress.hpp"
#include "wire/channel.hpp"
#include "wire/digest.hpp"
#include "wire/manifest.hpp"
#include "wire/signature.hpp"

namespace hm_update {

// What travels with the origin, as the engine names it.
using hm_wire::Channel;
using hm_wire::ChannelPointer;
using hm_wire::Digest;
using hm_wire::Release;
using hm_wire::Trust;
using hm_wire::Vouched;

// Where the bytes of a range of a blob go, at their offsets in the blob.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  // Puts `bytes` at `offset` of the blob. A failure ends the attempt as a failed write to a disk
  // does: it may pass on another attempt, which asks for the bytes not yet written.
  virtual hm_core::Result<void> write(std::uint64_t offset, std::string_view bytes) = 0;
};

// How the origin answered a request for a range: with those bytes, or with the whole blob.
enum class RangeAnswer {
  range,  // the bytes asked for, each at its offset
  whole,  // the whole blob from offset 0, its size and digest checked
};

// A channel pointer as the origin offers it.
struct Offered {
  std::optional<ChannelPointer> pointer;  // nullopt when the origin has none, or it is refused
  // With trusted keys, beside a pointer: what its signature states and the key that signed it.
  std::optional<Vouched> vouched;
  // With trusted keys: why the pointer the origin answered with is not taken.
  std::optional<hm_core::Error> refused;
};

class Reader {
 public:
  // Waits out the delay before a retry. The default sleeps the whole delay, resuming after a
  // signal for the time that is left; tests pass one that records the delays instead.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  // Reads from `origin`, an http(s) address whose trailing slashes are dropped. Settings are taken
  // once, here: the proxy from the first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy,
  // HTTP_PROXY, http_proxy that is set (not empty), hosts in NO_PROXY and no_proxy reached
  // directly, and server certificates checked against the system's roots or, when SSL_CERT_FILE
  // is set, the authorities in that file. An attempt ends once it has moved less than 100 bytes
  // a second for `stall` (whole seconds, at least 1). Cannot fail.
  // Documents are checked against `trust` when it holds keys.
  explicit Reader(std::string_view origin, Sleep sleep = {},
                  std::chrono::seconds stall = kStallWindow, Trust trust = {});

  // How long an attempt may move (almost) nothing before it is given up.
  static constexpr std::chrono::seconds kStallWindow{30};
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The origin without trailing slashes.
  const std::string& origin() const { return origin_; }
  // The keys documents are checked against; empty when they are not checked.
  const Trust& trust() const { return trust_; }

  // The pointer at channel/{channel}/{platform}.json, or nullopt when the origin has none (404).
  // Fails with the request's error, with "/{path}" over the document's own error, when the
  // document is the pointer of another channel or platform, or, with trusted keys, when its
  // signature is missing, malformed, by another key or wrong.
  hm_core::Result<std::optional<ChannelPointer>> channel_pointer(Channel channel,
                                                                 hm_core::Platform platform) const;
  // The same, with a signature's refusal told apart from a failure to ask (the origin answered,
  // and what it answered is not taken), and what the signature of a pointer taken states.
  hm_core::Result<Offered> offered_pointer(Channel channel, hm_core::Platform platform) const;

  // The manifest at release/{platform}/{version}.json. A missing manifest is an error here (a
  // channel points at it), and so is a document of another platform or version, or, with
  // trusted keys, one that is not signed by one of them.
  hm_core::Result<Release> release(hm_core::Platform platform,
                                   const hm_core::Version& version) const;

  // Opens `count` more connections to the origin for the downloads to come, while the documents
  // are still being read: each asks for the headers of the origin's root (HEAD /, whatever its
  // status) on a thread of its own, and a blob that finds no idle connection meanwhile waits for
  // one of them instead of opening its own (a document does not wait). Only the first call opens
  // any. Nothing fails here: a connection that cannot be opened is left to the request that wants
  // it. Returns at once; call from one thread at a time.
  void open_connections(std::size_t count) const;

  // The body of {origin}/{path} as UTF-8 text of at most 32 MiB, or nullopt when the origin
  // answers 404 (on any attempt). Each attempt has the two time-outs; failures follow the retry
  // rule above. Safe to call from many threads at once.
  hm_core::Result<std::optional<std::string>> get_text(std::string_view path,
                                                       std::chrono::milliseconds connect,
                                                       std::chrono::milliseconds whole) const;
  // The same for bytes of any kind (a chunk index): the body as it came, of at most 32 MiB.
  hm_core::Result<std::optional<std::string>> get_bytes(std::string_view path,
                                                        std::chrono::milliseconds connect,
                                                        std::chrono::milliseconds whole) const;

  // Downloads blob/{digest} into `destination` (created or truncated by the first answer that
  // brings bytes; its parent folders are made first), hashing each piece as it arrives and adding
  // the bytes of each write to progress.bytes_done as it is made. An attempt that breaks part way
  // is taken up from the byte it broke at (see above); bytes are taken back off the counter only
  // when the blob starts over or the call fails. Succeeds only when the file holds exactly `size`
  // bytes hashing to `digest`; a body that does not match fails at once, and so does one
  // announced or running longer than `size`, which is stopped before a byte past `size` is
  // written. A call that fails leaves no destination file it wrote (one it cannot delete is a
  // warning). Safe to call from many threads at once, each with its own destination.
  hm_core::Result<void> fetch_blob_reporting(const Digest& digest,
                                             const std::filesystem::path& destination,
                                             std::uint64_t size, Progress& progress) const;

  // Fetches bytes [offset, offset + length) of blob/{digest}, a blob of `size` bytes, into
  // `sink`, asking for them with a Range header. A 206 counts only when its Content-Range is
  // exactly those bytes of that size; its bytes go to the sink at their offsets (`range`). A
  // 200 is the whole blob: it goes to the sink from offset 0, hashed, and counts only when it is
  // exactly `size` bytes hashing to `digest` (`whole`). Another range or total, a body that
  // ends short or runs long, and a whole blob that is not the one asked for fail at once, so
  // the caller can fetch the blob whole instead; a connection that breaks part way asks again
  // for the bytes not yet come. Bytes count into progress.bytes_done as they are written, and a
  // call that fails takes back what it added. A range of no bytes asks nothing. Safe to call
  // from many threads at once.
  hm_core::Result<RangeAnswer> fetch_range(const Digest& digest, std::uint64_t size,
                                           std::uint64_t offset, std::uint64_t length,
                                           RangeSink& sink, Progress& progress) const;

 private:
  struct Agent;

  // A pointer or manifest at `path`, checked against its signature when there are trusted keys.
  struct Document {
    std::optional<std::string> text;  // nullopt when the origin has no document there
    std::optional<Vouched> vouched;
    std::optional<hm_core::Error> refused;
  };
  hm_core::Result<std::optional<std::string>> get_body(std::string_view path,
                                                       std::chrono::milliseconds connect,
                                                       std::chrono::milliseconds whole,
                                                       bool text) const;
  hm_core::Result<Document> get_document(const std::string& path, std::chrono::milliseconds connect,
                                         std::chrono::milliseconds whole) const;

  std::string origin_;
  Sleep sleep_;
  std::chrono::seconds stall_;
  Trust trust_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace hm_update
