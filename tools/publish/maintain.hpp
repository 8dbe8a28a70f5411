// Looking after a published origin: pointing a channel at a release already there (promote),
// checking that what the channels point at is whole (check), and deleting what no kept release
// needs (prune).
#pragma once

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
#include "update/channel.hpp"
#include "update/manifest.hpp"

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
  hm_update::Channel channel = hm_update::Channel::Stable;
  std::optional<hm_core::Version> version;  // the release to point at, or
  std::optional<hm_update::Channel> from;   // the channel whose release it is
  // The private key that signs the pointer; unsigned without one.
  std::optional<std::filesystem::path> signing_key;
  // Public keys, besides the signing key's own, whose signature of the manifest is taken.
  std::vector<std::filesystem::path> public_keys;
  Locking locking;  // how the origin's shared lock is taken
};

// Points the channel at a release that is published already, once its manifest and every object
// it needs are there with the right sizes, and, with a signing key, once the manifest carries a
// good signature by that key or one of `public_keys`; then signs the pointer too. Fails naming
// what is missing or wrong, and moves nothing then; so it does when the channel is signed and no
// signing key is given. Warns when the channel moves back to an older version.
hm_core::Result<hm_update::ChannelPointer> promote(const PromoteOptions& options, Store& store);

struct SignOptions {
  Where where;
  hm_core::Platform platform = hm_core::build_platform();
  hm_core::Version version;
  std::filesystem::path signing_key;
  // Public keys, besides the signing key's own, whose signature of the manifest is taken.
  std::vector<std::filesystem::path> public_keys;
  Locking locking;  // how the origin's shared lock is taken
};

// Signs the manifest of a published release again with the signing key, moving no channel: how
// the releases a channel keeps to go back to are carried over to a new key. The manifest must
// carry a good signature by the signing key or one of `public_keys` already; otherwise fails and
// writes nothing. Returns the id of the key it signed with.
hm_core::Result<std::string> sign_release(const SignOptions& options, Store& store);

struct CheckOptions {
  Where where;
  hm_core::Platform platform = hm_core::build_platform();
  std::optional<hm_update::Channel> channel;  // both channels unless given
  bool deep = false;                          // read every object through SHA-256 too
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
// manifest's signatures too. Fails only when the origin cannot be asked at all or a public key
// cannot be read; what is missing or wrong is in the report.
hm_core::Result<CheckReport> check(const CheckOptions& options, const Store& store);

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

// Deletes the manifests of releases no channel keeps (with their signatures) and the blobs and
// downloads no kept release needs; a channel's pointer and its signature are never deleted. A
// channel keeps the release it points at and the `keep` releases of its platform below it; a
// release published within the grace period is kept too, and nothing written within it is deleted.
// The pointers and manifests are read again right before deleting, so a publish that moved a
// pointer meanwhile keeps what its release needs. Uploads under the origin begun before the grace
// period and never finished (a publish killed part way) are aborted too. To delete, prune holds
// the origin's lock alone: it fails, deleting nothing, while a publish, promote or sign is at
// work. `now` is in seconds since 1970 UTC.
hm_core::Result<Pruned> prune(const PruneOptions& options, Store& store, std::int64_t now);

}  // namespace hm_publish
