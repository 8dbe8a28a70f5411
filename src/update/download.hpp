// The download stage of an apply: every content a plan needs becomes a verified blob in the data
// root's ".staging" folder, named by its 64-digit digest, before anything in the install changes.
//
//   1. the wanted set: the plan's contents and, when it replaces the launcher, its content;
//   2. the staging sweep: blobs an interrupted run left there are kept when they still hash to
//      their name, and its ".part" files when the source can check them chunk by chunk (the
//      chunk road, chunk_source.hpp); everything else is removed;
//   3. the room check, then the missing blobs are fetched, at most six at a time, on threads
//      "hm-download-0" to "hm-download-5", each into "<digest>.part" and renamed into place only
//      once it is checked whole.
//
// Where the bytes come from is a BlobSource: the origin client whole blob by whole blob, or the
// chunk road; the stage owns the part files' names, the check and the rename, so a source only
// writes bytes.
// Nothing is retried here (the client retries what may be retried). Removing a staging entry
// never fails the stage: it only warns.
//
// Log target: hm_update::apply (the stage is the first half of an apply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "update/client.hpp"
#include "update/difference.hpp"
#include "update/layout.hpp"
#include "update/progress.hpp"
#include "wire/digest.hpp"
#include "wire/manifest.hpp"

namespace hm_update::download {

// What travels with the origin, as the engine names it.
using hm_wire::Digest;
using hm_wire::Release;

// The contents an apply needs in staging, by digest, with their sizes.
using Wanted = std::map<Digest, std::uint64_t>;

// One content to download.
struct Blob {
  Digest digest;
  std::uint64_t size;

  friend bool operator==(const Blob&, const Blob&) = default;
};

// The least room a download leaves free beyond its own bytes: 512 MiB.
inline constexpr std::uint64_t kSpareRoom = 536'870'912;

// How many blobs are downloaded at a time, each on a thread and a connection of its own.
inline constexpr std::size_t kDownloadThreads = 6;

// Where the download stage gets a blob's bytes. Called from the six download threads at once,
// one blob per call, each with a part file no other call writes.
class BlobSource {
 public:
  virtual ~BlobSource() = default;

  // Writes the bytes of `blob` into `part` (created or truncated), adding the bytes of each write
  // to progress.bytes_done and taking back what a failed attempt added. Fails with the source's
  // own error; the stage removes whatever a failure left at `part`.
  virtual hm_core::Result<void> fetch(const Blob& blob, const std::filesystem::path& part,
                                      Progress& progress) const = 0;

  // Whether a successful fetch has already checked that `part` holds exactly the blob's size and
  // digest, as it wrote. When not, the stage reads the part once more and checks it itself.
  virtual bool checks_whole() const { return false; }

  // Opens ahead what the stage's transfers will use, so that the first blobs do not each wait
  // for it. Never fails; a source with nothing to open does nothing.
  virtual void open_connections() const {}

  // Whether a "<digest>.part" an interrupted run left for `blob` is worth keeping for this
  // source to check and go on from; when not, the staging sweep removes it.
  virtual bool resumes(const Blob& /*blob*/) const { return false; }

  // Learns, before the first fetch, what `missing` will cost: the bytes to download, which is
  // what progress.bytes_total is set to (fetches that turn out to cost more add to it). Called
  // once, from the stage's thread. Never fails: what it cannot learn costs a whole blob.
  virtual std::uint64_t prepare(const std::vector<Blob>& missing,
                                const std::filesystem::path& /*staging*/,
                                Progress& /*progress*/) const {
    std::uint64_t total = 0;
    for (const auto& blob : missing) total += blob.size;
    return total;
  }

  // Called by a download thread that has no blob left to start: a source whose blobs come in
  // pieces lends it to the blobs still under way, and returns once none has a piece left.
  virtual void help(Progress& /*progress*/) const {}
};

// Whole blobs from the origin through the client (`fetch_blob_reporting`), which checks size and
// digest as the bytes arrive. Holds the reader by reference: it must outlive the source.
class ReaderSource final : public BlobSource {
 public:
  explicit ReaderSource(const Reader& reader) : reader_(reader) {}

  hm_core::Result<void> fetch(const Blob& blob, const std::filesystem::path& part,
                              Progress& progress) const override;
  bool checks_whole() const override { return true; }
  // One connection for each download thread but the first, which takes over the one left open
  // by the documents read before.
  void open_connections() const override;

 private:
  const Reader& reader_;
};

// Whether `part` is the blob: a regular file of its size hashing to its digest. Fails with
// "looking at {}", the hashing's error, or "{} holds {} bytes hashing to {}, and the release asks
// for {} bytes hashing to {}".
hm_core::Result<void> check_whole(const Blob& blob, const std::filesystem::path& part);

// The content that replaces the launcher: the release's bootstrap archive on macos-arm64, its
// launcher executable elsewhere.
Blob launcher_content(const Release& release);

// One entry per distinct digest of the plan's `fetch`, plus the launcher content when the plan
// replaces the launcher; where two share a digest, the later size stands.
Wanted wanted(const difference::Plan& plan, const Release& release);

// Keeps the blobs in `staging` that are wanted, of the wanted size and hashing to their name
// (checked in parallel on the process-wide pool), and removes everything else. Sets progress
// to Verifying over the candidates and counts each check. Fails with "reading {}" when staging
// cannot be listed; removals that fail are only warnings.
// The ".part" of a digest in `resumable` that is not staged whole is kept (when it is a regular
// file) for the source to go on from; every other ".part" is removed.
hm_core::Result<std::set<Digest>> sweep_staging(const std::filesystem::path& staging,
                                                const Wanted& wanted, Progress& progress,
                                                const std::set<Digest>& resumable = {});

// The wanted blobs that staging does not hold, in digest order.
std::vector<Blob> missing(const Wanted& wanted, const std::set<Digest>& have);

// Whether `available` bytes on the file system of `root` leave room for a download of `total`
// bytes plus kSpareRoom. Fails with "the update is {} to download and {} has {} free; {} is the
// least it takes", sizes in GB with one decimal.
hm_core::Result<void> check_room(std::uint64_t total, const std::filesystem::path& root,
                                 std::uint64_t available);

// Downloads `missing` into `staging` on six threads of its own, joined before it returns.
// Each blob goes to "<digest>.part", is renamed to "<digest>" once it is checked whole (by the
// source when it checks, otherwise here), and adds 1 to progress.files_done; a blob that fails
// leaves no ".part" behind. After the first failure no further blob is started; blobs under way
// finish and stay in staging, and one failure is returned (the source's, "{} holds {} bytes
// hashing to {}, and the release asks for {} bytes hashing to {}", "renaming {} into place", or
// "starting the download threads").
hm_core::Result<void> download(const BlobSource& source, const std::vector<Blob>& missing,
                               const std::filesystem::path& staging, Progress& progress);

// Brings every content the plan needs into the data root's staging folder (which is there) as a
// verified blob: clears staging (keeping the parts the source resumes), checks the room for the
// missing blobs whole (creating the data root first), has the source prepare, sets progress to
// Downloading over what is missing and the bytes the source will download, and downloads it. Fails
// with the first error of those steps ("creating {}" for the data root, the room message, the
// download's errors).
hm_core::Result<void> gather(const BlobSource& source, const difference::Plan& plan,
                             const Release& release, const InstallLayout& layout,
                             Progress& progress);

// Removes one staging entry. An entry already gone is fine; one that cannot be removed is
// logged as "{path} {reason}, and was left in staging: {failure}" and left.
void sweep(const std::filesystem::path& path, std::string_view reason);

}  // namespace hm_update::download
