// Publishing a release: turns a build folder into the objects a release origin serves, in an
// origin folder or a bucket of an object store.
//
//   {out}/blob/{digest}                        every distinct content, once
//   {out}/chunks/{digest}                      the chunk index of each blob of at least
//                                              `smallest` bytes, beside it
//   {out}/download/{bootstrap name}            the zipped launcher bundle, for people to download
//   {out}/release/{platform}/{version}.json    the release manifest
//   {out}/channel/{channel}/{platform}.json    the channel pointer, written last
//
// Each object appears whole or not at all (a folder's are written beside their final names and
// renamed into place), and the order is the safety: the blobs, their chunk indexes and the
// download first, then the manifest (which announces the indexes), and the pointer last, so an
// origin never offers a pointer whose manifest, blobs or indexes are missing or half written, and
// a publish stopped part way leaves the channel where it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/platform.hpp"
#include "core/version.hpp"
#include "lock.hpp"
#include "store.hpp"
#include "wire/channel.hpp"
#include "wire/manifest.hpp"
#include "wire/relative_path.hpp"

namespace hm_publish {

// The chunk indexes a publish writes: the chunker's parameters, and the size from which a blob
// gets one (below it, a whole blob costs little more than its index and the requests).
inline constexpr hm_wire::ChunkIndexes kIndexing{hm_wire::kChunker, 256u << 10};

struct Options {
  std::filesystem::path build;  // the folder whose regular files make the release
  hm_wire::RelativePath game;
  hm_core::Version version;
  std::filesystem::path out;            // the origin's folder, when publishing to one
  std::string to;                       // "s3://BUCKET[/PREFIX]", when publishing to object storage
  std::optional<std::string> endpoint;  // the object store's address, over AWS_ENDPOINT_URL
  hm_wire::Channel channel = hm_wire::Channel::Stable;
  hm_core::Platform platform = hm_core::build_platform();
  // The Hollowmere.app folder; without it, the bundle laid out beside this program.
  std::optional<std::filesystem::path> launcher;
  std::string commit = "unknown";
  bool show_progress = false;  // progress lines on stderr while hashing and copying
  bool dry_run = false;        // work out what publishing would do, and write nothing
  // The private keys that sign the manifest and the pointer, each adding its signature;
  // unsigned without any.
  std::vector<std::filesystem::path> signing_keys;
  // How long the signed pointer is taken.
  std::chrono::seconds expires = std::chrono::days(30);
  // How the origin's shared lock is taken (a dry run takes none).
  Locking locking;
  // The chunk indexes written and announced.
  hm_wire::ChunkIndexes indexing = kIndexing;
};

// Whether files of the build, at `paths` under it, can be installed on the target: no component
// over 255 bytes (APFS and HFS+ take no longer name), no path over 767 bytes (macOS refuses paths
// of 1,024 bytes, and this leaves 256 for any data root in front), and no two paths that a disk
// ignoring case and Unicode normalisation, as macOS's does by default, takes for one. Fails with a
// message naming the file (`build` joined with its path), or both files.
hm_core::Result<void> check_installable(const std::filesystem::path& build,
                                        std::span<const hm_wire::RelativePath> paths);

// What a release means for a player on the channel's release before it.
struct Difference {
  std::optional<hm_core::Version> from;  // the release the channel pointed at, if any
  std::size_t added = 0;                 // files at paths the earlier release did not have
  std::size_t changed = 0;               // files whose content changed
  std::size_t removed = 0;               // files the release no longer has
  std::uint64_t player_bytes = 0;        // what that player's launcher downloads
  // What that player's launcher downloads with the chunk indexes, worked out by a dry run: the
  // chunks of the new blobs that none of the earlier release's blobs holds (as far as their
  // indexes, at the origin or from the build, tell), the blobs fetched whole (too small for an
  // index, or the bootstrap), and the indexes themselves.
  struct ChunkRoad {
    std::uint64_t chunk_bytes = 0;
    std::uint64_t whole_bytes = 0;
    std::uint64_t index_bytes = 0;
    std::uint64_t total() const { return chunk_bytes + whole_bytes + index_bytes; }
  };
  std::optional<ChunkRoad> chunk_road;
};

struct Published {
  hm_wire::Release release;
  hm_wire::ChannelPointer pointer;
  std::size_t blobs_written = 0;    // blobs that were missing or wrong; correct ones are kept
  std::size_t indexes_written = 0;  // chunk indexes that were missing or wrong
  std::uint64_t bytes_written = 0;  // of the objects written, the download among them
  Difference difference;            // against the channel's release before
  bool dry_run = false;             // nothing was written: the figures say what would have been
};

// Publishes the build into `store`. Fails, naming the path, for a symbolic link or a special
// file in the build, a name a release cannot hold, a path the install keeps for the launcher, a
// game that is not among the files, a version already published with other contents, a signing
// key that cannot be used, or a signed channel and no signing key (those before any object is
// written), or any failure to read or write; the pointer is never moved then.
// Hashes on the process-wide pool and writes store.parallel() objects at once.
hm_core::Result<Published> publish(const Options& options, Store& store);

// The store the options name: the folder `out`, or the bucket `to` with the endpoint and the
// credentials of the environment.
hm_core::Result<std::unique_ptr<Store>> open_store(const Options& options);

// What a publish did (or, dry, would do), for a person: a line of what was published, a line of
// what it means for a player on the channel's earlier release, and for a dry run a last line
// saying nothing was written.
std::string summary(const Published& published);

// Publishes into the store the options name.
hm_core::Result<Published> publish(const Options& options);

// The Hollowmere.app folder the build lays out next to the running program.
hm_core::Result<std::filesystem::path> own_bundle();

}  // namespace hm_publish
