// Looking after a published origin: pointing a channel at a release already there (promote),
// checking that what the channels point at is whole (check), and deleting what no kept release
// needs (prune).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "lock.hpp"
#include "store.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/signature.hpp"
#include "wire/timestamp.hpp"

namespace hm_publish {

// Where an origin is: a folder, "s3://BUCKET[/PREFIX]" with an endpoint, or (for checking only)
// an http(s) address.
struct Where {
  std::string origin;
  std::optional<std::string> endpoint;  // the object store's address, over AWS_ENDPOINT_URL
};

// The store an origin's text names: s3:// and http(s):// addresses, else a folder.
hm_core::Result<std::unique_ptr<Store>> open_store(const Where& where);

struct PromoteOptions {
  Where where;
  hm_core::Platform platform = hm_core::build_platform();
  hm_wire::Channel channel = hm_wire::Channel::Stable;
  std::optional<hm_core::Version> version;  // the release to point at, or
  std::optional<hm_wire::Channel> from;     // the channel whose release it is
  // The private keys that sign the pointer, each adding its signature; unsigned without any.
  std::vector<std::filesystem::path> signing_keys;
  // Public keys, besides the signing keys' own, whose signature of the manifest is taken.
  std::vector<std::filesystem::path> public_keys;
  // How long the signed pointer is taken.
  std::chrono::seconds expires = std::chrono::days(30);
  Locking locking;  // how the origin's shared lock is taken
};

// Points the channel at a release that is published already, once its manifest and every object
// it needs are there with the right sizes, and, with a signing key, once the manifest carries a
// good signature by that key or one of `public_keys`; then signs the pointer too. Fails naming
// what is missing or wrong, and moves nothing then; so it does when the channel is signed and no
// signing key is given. Warns when the channel moves back to an older version.
hm_core::Result<hm_wire::ChannelPointer> promote(const PromoteOptions& options, Store& store);

struct SignOptions {
  Where where;
  hm_core::Platform platform = hm_core::build_platform();
  std::optional<hm_core::Version> version;          // the release whose manifest is signed, or
  std::optional<hm_wire::Channel> channel;          // the channel whose pointer is signed again
  std::vector<std::filesystem::path> signing_keys;  // at least one
  // Public keys, besides the signing keys' own, whose signature of the document is taken.
  std::vector<std::filesystem::path> public_keys;
  // How long the pointer signed again is taken.
  std::chrono::seconds expires = std::chrono::days(30);
  Locking locking;  // how the origin's shared lock is taken
};

// What sign did: the document it signed, and its signature's name.
struct Signed {
  std::string document;   // the document's name in the store
  std::string signature;  // the signature's name in the store
  hm_wire::Statement statement;
  std::string key_ids;  // the keys that signed, joined by ", "
};

// Adds the signing keys' signatures to the manifest of a published release, moving no channel:
// how the releases a channel keeps to go back to are carried over to a new key. The statement
// and the signatures by other keys stay. The manifest must carry a good signature by a signing
// key or one of `public_keys` already; otherwise fails and writes nothing.
hm_core::Result<Signed> sign_release(const SignOptions& options, Store& store);

// Signs the channel's pointer as it stands again, with the next serial and an expiry
// `options.expires` from `now`, moving nothing: how a channel that has not moved for a while
// stays taken. The pointer must carry a good signature by a signing key or one of `public_keys`
// (expired or not); otherwise fails and writes nothing.
hm_core::Result<Signed> sign_pointer(const SignOptions& options, Store& store,
                                     std::optional<hm_wire::Timestamp> now = std::nullopt);

struct CheckOptions {
  Where where;
  hm_core::Platform platform = hm_core::build_platform();
  std::optional<hm_wire::Channel> channel;  // both channels unless given
  bool deep = false;                        // read every object through SHA-256 too
  bool show_progress = false;
  // With any, each pointer and manifest must carry a good signature by one of these.
  std::vector<std::filesystem::path> public_keys;
};

struct CheckReport {
  std::vector<std::string> lines;  // what was found, one line each, for a person
  std::size_t objects = 0;         // objects looked at
  std::size_t problems = 0;        // missing, wrong or unreadable things
};

// Follows each channel's pointer to its manifest and to every object the release needs: there,
// of the right size, and with `deep` of the right digest; with public keys, the pointer's and the
// manifest's signatures too, and how long each pointer's signature has left before `now` passes
// its expiry (an expired one is a problem). Fails only when the origin cannot be asked at all or
// a public key cannot be read; what is missing or wrong is in the report.
hm_core::Result<CheckReport> check(const CheckOptions& options, const Store& store,
                                   std::optional<hm_wire::Timestamp> now = std::nullopt);

// "29 days", "5 hours", "12 minutes", "40 seconds": a span of time as a person reads it, rounded
// down to the largest unit it holds at least twice (seconds below two minutes).
std::string how_long(std::chrono::seconds span);

struct PruneOptions {
  Where where;
  std::size_t keep = 2;        // releases kept per channel below the one it points at
  std::int64_t grace = 86400;  // seconds: nothing written more recently is deleted
  bool yes = false;            // delete; otherwise only say what would be deleted
  Locking locking;             // how the origin's lock is taken, alone, to delete
};

struct Pruned {
  std::vector<std::string> kept;      // the releases kept, as "platform version"
  std::vector<StoredObject> deleted;  // deleted, or with `yes` false, that would be
  std::uint64_t bytes = 0;            // their size
  std::vector<Unfinished> aborted;    // uploads aborted, or with `yes` false, that would be
};

// Deletes the manifests of releases no channel keeps (with their signatures), the signatures of
// pointers and manifests that are no longer there (a channel's pointer and the signature of the
// bytes it holds now are never deleted), and the blobs and downloads no kept release needs. A
// channel keeps the release it points at and the `keep` releases of its platform below it; a
// release published within the grace period is kept too, and nothing written within it is deleted.
// The pointers and manifests are read again right before deleting, so a publish that moved a
// pointer meanwhile keeps what its release needs. Uploads under the origin begun before the grace
// period and never finished (a publish killed part way) are aborted too. To delete, prune holds
// the origin's lock alone: it fails, deleting nothing, while a publish, promote or sign is at
// work. `now` is in seconds since 1970 UTC.
hm_core::Result<Pruned> prune(const PruneOptions& options, Store& store, std::int64_t now);

}  // namespace hm_publish
