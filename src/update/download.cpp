// Sections: the origin's source, the wanted set and the staging sweep, the room, the download
// pool, gathering, sweeping one entry.
#include "update/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <execution>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/thread.hpp"
#include "update/free_space.hpp"

namespace hm_update::download {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;
using hm_platform::Kind;

constexpr std::string_view kTarget = "hm_update::apply";

// Clamps at UINT64_MAX instead of wrapping, because a wrapped sum would look small and pass the
// room check. The test is made before adding: with a = UINT64_MAX - 10 and b = 512 MiB, a is above
// UINT64_MAX - b, so the result is UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Decimal gigabytes, rounded to one place, for messages alone: 3,036,870,911 and 3,036,870,912
// bytes both print as "3.0 GB", so comparisons are made on the bytes.
std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

// Whether a staged candidate is whole: a regular file of the wanted size hashing to its name.
// Anything else (a link above all, which would carry a place outside staging into the install)
// is bad without being read.
bool staged_blob_is_whole(const fs::path& path, const Digest& digest, std::uint64_t size) {
  const auto status = files().status(path);
  // An entry whose status cannot be read counts as not whole, as does one whose hashing fails
  // below: the caller then sweeps it and the blob is downloaded again, rather than the whole stage
  // failing.
  if (!status || status->kind != Kind::regular || status->size != size) return false;
  const auto content = Digest::of_file(path);
  return content && *content == digest;
}

// Checks the part a source wrote as the blob (check_whole). A part that is not takes its bytes back
// off the counter, which the source added as it wrote.
Result<void> check_part(const Blob& blob, const fs::path& part, Progress& progress) {
  auto checked = check_whole(blob, part);
  if (!checked) {
    // The size is asked for again because a failed check hands back just an error. It stands for
    // what the source added: a 9-byte part of a 30-byte blob takes 9 off. If the part cannot be
    // looked at, the counter is left as it is.
    if (const auto status = files().status(part)) progress.take_back_bytes(status->size);
  }
  return checked;
}

// The digest a "<digest>.part" name is the part of.
std::optional<Digest> part_of(std::string_view name) {
  constexpr std::string_view kPart = ".part";
  if (!name.ends_with(kPart)) return std::nullopt;
  name.remove_suffix(kPart.size());
  // A name that ends in ".part" but does not start with a digest gives nullopt too, so the sweep
  // treats it like any other stray entry.
  auto digest = Digest::parse(name);
  if (!digest) return std::nullopt;
  return *digest;
}

// Takes one blob from the source to its final name in the order fetch, check, rename, count. A
// failure at any of the first three goes through `failed`, which clears the part and passes the
// step's error on.
Result<void> fetch_one(const BlobSource& source, const Blob& blob, const fs::path& staging,
                       Progress& progress) {
  const fs::path final_path = staging / blob.digest.to_string();
  // Appending to the native string keeps the whole digest in the name, which is the form part_of
  // recognises in a later run. The part lies in the same folder as the blob, so the rename stays
  // within one directory.
  const fs::path partial = final_path.native() + ".part";
  // Whatever a failed blob left is not the blob: it goes now rather than at the next sweep.
  const auto failed = [&](Error error) {
    // A removal that fails is just logged, so the error returned is still the one that stopped the
    // blob.
    sweep(partial, "is a download that could not be put in place");
    return fail(std::move(error));
  };
  if (auto fetched = source.fetch(blob, partial, progress); !fetched) {
    return failed(std::move(fetched.error()));
  }
  // This has to come before the rename: from then on the file bears the blob's name, and nothing
  // later in this stage reads it again.
  if (!source.checks_whole()) {
    if (auto checked = check_part(blob, partial, progress); !checked) {
      return failed(std::move(checked.error()));
    }
  }
  if (auto renamed = files().rename(partial, final_path); !renamed) {
    return failed(std::move(renamed.error())
                      .context(fmt::format("renaming {} into place", partial.native())));
  }
  // Counted after the rename, so a blob is done once it stands under its final name. Relaxed order
  // is enough: the count guards no other data, and download joins its threads before it returns.
  progress.files_done.fetch_add(1, std::memory_order_relaxed);
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The origin's source

Result<void> ReaderSource::fetch(const Blob& blob, const fs::path& part, Progress& progress) const {
  return reader_.fetch_blob_reporting(blob.digest, part, blob.size, progress);
}

void ReaderSource::open_connections() const { reader_.open_connections(kDownloadThreads - 1); }

// ---------------------------------------------------------------------------------------------
// The whole check

Result<void> check_whole(const Blob& blob, const fs::path& part) {
  const auto status = files().status(part);
  if (!status) {
    return fail(std::move(status.error()).context(fmt::format("looking at {}", part.native())));
  }
  // The part is hashed even when its size is already wrong, because the failure message gives the
  // digest that was found.
  auto content = Digest::of_file(part);
  if (!content) return fail(std::move(content.error()));
  if (status->kind == Kind::regular && status->size == blob.size && *content == blob.digest) {
    return {};
  }
  return fail(
      fmt::format("{} holds {} bytes hashing to {}, and the release asks for {} bytes "
                  "hashing to {}",
                  part.native(), status->size, *content, blob.size, blob.digest));
}

// ---------------------------------------------------------------------------------------------
// The wanted set and the staging sweep

Blob launcher_content(const Release& release) {
  if (release.platform == hm_core::Platform::MacosArm64) {
    return Blob{release.bootstrap.sha256, release.bootstrap.size};
  }
  return Blob{release.launcher.sha256, release.launcher.size};
}

Wanted wanted(const difference::Plan& plan, const Release& release) {
  Wanted contents;
  // Assigning rather than inserting lets a later entry replace the size: sizes 1 and 9 under one
  // digest leave 9. The launcher content is added last, so its size stands over that of a plan
  // file with the same digest.
  for (const auto& file : plan.fetch) contents.insert_or_assign(file.sha256, file.size);
  if (plan.launcher) {
    const Blob launcher = launcher_content(release);
    contents.insert_or_assign(launcher.digest, launcher.size);
  }
  return contents;
}

// Works in passes. Names are sorted first into resumable parts, candidates and the rest, which
// goes at once; the candidates are then hashed in parallel, and the bad ones removed. The parts
// come last, since whether one is still useful depends on which blobs proved whole.
Result<std::set<Digest>> sweep_staging(const fs::path& staging, const Wanted& wanted,
                                       Progress& progress, const std::set<Digest>& resumable) {
  auto listing = files().list(staging);
  if (!listing) {
    return fail(std::move(listing.error()).context(fmt::format("reading {}", staging.native())));
  }
  std::vector<fs::path> entries;
  entries.reserve(listing->size());
  for (const auto& entry : *listing) entries.push_back(staging / entry.name);

  struct Candidate {
    fs::path path;
    Digest digest;
    std::uint64_t size;
  };
  std::vector<Candidate> candidates;
  std::vector<std::pair<fs::path, Digest>> parts;  // kept for now: judged once the blobs are
  for (auto& path : entries) {
    // A part that is not resumable falls through: its full name, suffix included, does not parse
    // as a digest, so it is swept below as unwanted.
    if (const auto of = part_of(path.filename().native()); of && resumable.contains(*of)) {
      parts.emplace_back(std::move(path), *of);
      continue;
    }
    const auto digest = Digest::parse(path.filename().native());
    // The end iterator stands both for a name that is no digest and for a digest nobody wants, so
    // one test covers the two.
    const auto wanted_size = digest ? wanted.find(*digest) : wanted.end();
    if (wanted_size == wanted.end()) {
      sweep(path, "is no blob this update wants");
    } else {
      candidates.push_back(Candidate{std::move(path), *digest, wanted_size->second});
    }
  }

  // Begun after the sorting because the number of candidates is not known sooner. The byte total
  // is 0, as checking counts files and not bytes.
  progress.begin(Phase::Verifying, candidates.size(), 0);
  // Must not become vector<bool>: that packs its elements into shared words, and the parallel
  // checks below would race when writing neighbouring results. With char, each check writes a
  // memory location of its own.
  std::vector<char> whole(candidates.size());
  std::transform(std::execution::par, candidates.begin(), candidates.end(), whole.begin(),
                 [&](const Candidate& candidate) -> char {
                   const bool good =
                       staged_blob_is_whole(candidate.path, candidate.digest, candidate.size);
                   // Counts every check, good or bad, so the figure reaches the total even when
                   // blobs are turned down. Checks run on several threads at once, hence the
                   // atomic add.
                   progress.files_done.fetch_add(1, std::memory_order_relaxed);
                   return good;
                 });

  std::set<Digest> have;
  // whole[i] is the verdict on candidates[i], so the two must keep the same order and length.
  // Removal waits until here and runs on the calling thread.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (whole[i]) {
      have.insert(candidates[i].digest);
    } else {
      sweep(candidates[i].path, "is not the blob it is named after, so it is downloaded again");
    }
  }
  // A part is worth its check only for a blob still to come, and only as a file of its own: a
  // link would have its target written through.
  for (const auto& [path, digest] : parts) {
    const auto status = files().status(path);
    if (!status) continue;
    // There is no test against `wanted` here: `resumable` is expected to hold wanted digests
    // alone, as gather builds it. A part beside a damaged blob stays, since that digest is not in
    // `have`.
    if (have.contains(digest) || status->kind != Kind::regular) {
      sweep(path, "is no blob this update wants");
    }
  }
  return have;
}

// Wanted is a map, so each digest comes out once. The pool relies on this: two blobs with one
// digest would have two threads writing the same part file.
std::vector<Blob> missing(const Wanted& wanted, const std::set<Digest>& have) {
  std::vector<Blob> blobs;
  for (const auto& [digest, size] : wanted) {
    if (!have.contains(digest)) blobs.push_back(Blob{digest, size});
  }
  return blobs;
}

// ---------------------------------------------------------------------------------------------
// The room

Result<void> check_room(std::uint64_t total, const fs::path& root, std::uint64_t available) {
  // Exactly the least is enough. A download of 100,000,000 bytes needs 636,870,912, so 200,000,000
  // free is refused.
  const std::uint64_t least = saturating_add(total, kSpareRoom);
  if (least > available) {
    return fail(
        fmt::format("the update is {} to download and {} has {} free; {} is the least it "
                    "takes",
                    gigabytes(total), root.native(), gigabytes(available), gigabytes(least)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The download pool

Result<void> download(const BlobSource& source, const std::vector<Blob>& missing,
                      const fs::path& staging, Progress& progress) {
  if (missing.empty()) return {};

  // Hands each index to one thread. With 8 blobs the first eight calls give 0 to 7; later ones
  // give 8 or more, which tells a worker that nothing is left.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_lock;
  std::optional<Error> failure;
  const auto fail_with = [&](Error error) {
    std::lock_guard lock(failure_lock);
    // The first error to get the lock is kept and later ones are dropped. It is read without the
    // lock further down, which holds because all the threads have been joined by then.
    if (!failure) failure = std::move(error);
    stop.store(true);
  };
  const auto worker = [&](std::size_t index) {
    hm_platform::name_this_thread(fmt::format("hm-download-{}", index));
    try {
      // Looked at between blobs, so a transfer under way is not cut short. A worker that leaves
      // here because of a failure does not go on to help.
      while (!stop.load()) {
        const std::size_t at = next.fetch_add(1);
        if (at >= missing.size()) {
          // Nothing left to start: lend a hand to the blobs still under way.
          source.help(progress);
          return;
        }
        if (auto fetched = fetch_one(source, missing[at], staging, progress); !fetched) {
          fail_with(std::move(fetched.error()));
        }
      }
    } catch (const std::exception& thrown) {
      // An exception that left a thread's function would end the process, so it becomes the
      // stage's failure like any other.
      fail_with(Error(thrown.what()));
    }
  };

  std::vector<std::thread> threads;
  std::optional<Error> not_started;
  try {
    for (std::size_t index = 0; index < kDownloadThreads; ++index) {
      threads.emplace_back(worker, index);
    }
  } catch (const std::system_error& thrown) {
    // The threads already running are told to take no further blob. They must still be joined
    // below: destroying a joinable std::thread ends the process, and the workers hold references
    // to this function's locals.
    stop.store(true);
    not_started = Error(thrown.what()).context("starting the download threads");
  }
  for (auto& thread : threads) thread.join();
  // Comes before a blob's failure when there are both.
  if (not_started) return fail(std::move(*not_started));
  if (failure) return fail(std::move(*failure));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Gathering

Result<void> gather(const BlobSource& source, const difference::Plan& plan, const Release& release,
                    const InstallLayout& layout, Progress& progress) {
  const fs::path staging = layout.staging();
  const Wanted contents = wanted(plan, release);
  std::set<Digest> resumable;
  for (const auto& [digest, size] : contents) {
    // Asked before the sweep, which would otherwise remove the parts the source could go on from.
    if (source.resumes(Blob{digest, size})) resumable.insert(digest);
  }
  auto have = sweep_staging(staging, contents, progress, resumable);
  if (!have) return fail(std::move(have.error()));
  const std::vector<Blob> blobs = missing(contents, *have);
  std::uint64_t total = 0;
  for (const auto& blob : blobs) total = saturating_add(total, blob.size);

  // When nothing is missing, or the missing blobs are all empty, neither the data root nor its
  // free space is looked at; empty blobs are still downloaded below.
  if (total > 0) {
    if (auto made = files().make_folders(layout.root); !made) {
      return fail(
          std::move(made.error()).context(fmt::format("creating {}", layout.root.native())));
    }
    // The root has to exist by now, because free space is asked of the path itself.
    auto available = free_space(layout.root);
    if (!available) return fail(std::move(available.error()));
    if (auto room = check_room(total, layout.root, *available); !room) {
      return fail(std::move(room.error()));
    }
  }

  // The room is for the blobs whole, as staged; the figures are what is downloaded.
  const std::uint64_t to_download = blobs.empty() ? 0 : source.prepare(blobs, staging, progress);
  // Follows prepare, which supplies the byte total, and comes before the first fetch, so that the
  // counts start under the new phase.
  progress.begin(Phase::Downloading, blobs.size(), to_download);
  return download(source, blobs, staging, progress);
}

// ---------------------------------------------------------------------------------------------
// Sweeping one entry

void sweep(const fs::path& path, std::string_view reason) {
  // The reason is worded to follow the path in the message, as in "<path> is no blob this update
  // wants, and was left in staging". A folder that is not empty is among the things that stay.
  if (auto removed = files().remove(path); !removed) {
    hm_core::log::warn(kTarget, "{} {}, and was left in staging: {}", path.native(), reason,
                       removed.error().to_string());
  }
}

}  // namespace hm_update::download
