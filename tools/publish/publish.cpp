// Sections: the build's files and whether they can be installed, the manifest already
// published, and publishing: `publish` takes the origin's lock, hashes the build, zips the
// launcher, stores the blobs, then writes the manifest and, last, the channel pointer.
#include "publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bundle_zip.hpp"
#include "core/log.hpp"
#include "core/quoted.hpp"
#include "documents.hpp"
#include "maintain.hpp"
#include "parallel.hpp"
#include "platform/files.hpp"
#include "platform/pending_file.hpp"
#include "platform/this_process.hpp"
#include "platform/thread.hpp"
#include "progress_line.hpp"
#include "update/layout.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys.hpp"
#include "wire/name_fold.hpp"
#include "wire/origin_keys.hpp"
#include "wire/timestamp.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_core::Error;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;
using hm_wire::Digest;
using hm_wire::RelativePath;

constexpr std::string_view kTarget = "hm_publish";
// The longest name of one path component the target's file systems take (APFS, HFS+: 255 bytes).
constexpr std::size_t kLongestName = 255;
// macOS refuses paths of 1,024 bytes and more; this leaves 256 for the data root in front
// ("/Users/{name}/Library/Application Support/Hollowmere/" with a long user name).
constexpr std::size_t kLongestPath = 1023 - 256;

struct Source {
  fs::path native;
  RelativePath path;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The build's files and whether they can be installed

Result<void> check_installable(const fs::path& build, std::span<const RelativePath> paths) {
  std::map<std::string, const RelativePath*> by_folded;
  for (const auto& path : paths) {
    const std::string& text = path.str();
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t end = std::min(text.find('/', start), text.size());
      if (end - start > kLongestName) {
        return fail(
            fmt::format("{} has a name of {} bytes, and no disk it installs on takes one "
                        "longer than {}",
                        path.to_native(build).native(), end - start, kLongestName));
      }
      start = end + 1;
    }
    if (text.size() > kLongestPath) {
      return fail(
          fmt::format("{} would be installed at a path {} bytes long, and a release's "
                      "paths may be at most {} so that they fit under any data root",
                      path.to_native(build).native(), text.size(), kLongestPath));
    }
    const auto [other, added] = by_folded.emplace(hm_wire::fold_name(text), &path);
    if (!added) {
      return fail(
          fmt::format("{} and {} would be one file on a disk that ignores case and "
                      "Unicode normalisation, as macOS's does",
                      other->second->to_native(build).native(), path.to_native(build).native()));
    }
  }
  return {};
}

namespace {

// Every regular file under `build`, sorted as a manifest lists them. Anything else, a name a
// release cannot hold, or a path the install keeps for the launcher is an error naming it.
Result<std::vector<Source>> sources_of(const fs::path& build) {
  const auto layout = hm_update::InstallLayout::bundled("/Applications", "/data");
  auto entries = hm_platform::list_tree(build);
  if (!entries) return fail(std::move(entries.error()));
  std::vector<Source> sources;
  for (const auto& [path, kind] : *entries) {
    if (kind == hm_platform::Kind::folder) continue;
    if (kind == hm_platform::Kind::link) {
      return fail(fmt::format("{} is a symbolic link, and a release holds only regular files",
                              path.native()));
    }
    if (kind != hm_platform::Kind::regular) {
      return fail(fmt::format("{} is not a regular file, and a release holds only regular files",
                              path.native()));
    }
    auto relative = RelativePath::from_native(build, path);
    if (!relative) return fail(std::move(relative.error()));
    if (layout.owns(*relative)) {
      return fail(fmt::format("{} would be installed at {}, which the launcher keeps for itself",
                              path.native(), relative->str()));
    }
    sources.push_back({path, std::move(*relative)});
  }
  std::ranges::sort(sources, {}, &Source::path);
  std::vector<RelativePath> paths;
  paths.reserve(sources.size());
  for (const auto& source : sources) paths.push_back(source.path);
  if (auto fits = check_installable(build, paths); !fits) return fail(std::move(fits.error()));
  return sources;
}

// `path` made absolute with every symbolic link in it resolved, as far as it exists; the rest,
// which does not exist, is added as written with "." and ".." taken lexically. Fails with "reading
// {}" over the reason when a part cannot be looked at.
Result<fs::path> resolved(const fs::path& path) {
  auto whole = hm_platform::absolute_path(path);
  if (!whole) return fail(std::move(whole.error()));
  auto real = files().resolve_weakly(*whole);
  if (!real)
    return fail(std::move(real.error()).context(fmt::format("reading {}", whole->native())));
  return std::move(*real);
}

// ---------------------------------------------------------------------------------------------
// The manifest already published

// What two manifests of one version must agree on; the time of publishing may differ.
bool same_release(const hm_wire::Release& a, const hm_wire::Release& b) {
  return a.platform == b.platform && a.version == b.version && a.commit == b.commit &&
         a.launcher == b.launcher && a.bootstrap == b.bootstrap && a.game == b.game &&
         a.files == b.files;
}

// Fails when the store holds the manifest of another release of this version; when it holds this
// one, takes its time of publishing so that publishing again changes nothing.
Result<void> check_not_published_otherwise(const Store& store, hm_wire::Release& release) {
  const std::string key = manifest_key(release.platform, release.version);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return {};
  // A manifest there that cannot be read is no release anyone installs: it is written over.
  auto existing = hm_wire::Release::from_json(**text);
  if (!existing) return {};
  if (!same_release(*existing, release)) {
    return fail(fmt::format(
        "{} is published already with other contents, and a published release never changes",
        store.name(key)));
  }
  release.published = existing->published;
  return {};
}

// The release the channel points at now, if any. A pointer or manifest that cannot be read is a
// warning, and counts as no release: publishing writes the pointer over and so mends the channel.
// Fails only when the store cannot be asked.
Result<std::optional<hm_wire::Release>> channel_release(const Store& store,
                                                        hm_wire::Channel channel,
                                                        hm_core::Platform platform) {
  using None = std::optional<hm_wire::Release>;
  const std::string key = pointer_key(channel, platform);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return None();
  auto pointer = hm_wire::ChannelPointer::from_json(**text);
  if (!pointer) {
    hm_core::log::warn(kTarget, "{} cannot be read, and is written over: {}", store.name(key),
                       pointer.error().to_string());
    return None();
  }
  const std::string manifest = manifest_key(platform, pointer->version);
  auto manifest_text = store.read(manifest);
  if (!manifest_text) return fail(std::move(manifest_text.error()));
  if (!*manifest_text) {
    hm_core::log::warn(kTarget, "{} points at {}, which is missing", store.name(key),
                       store.name(manifest));
    return None();
  }
  auto release = hm_wire::Release::from_json(**manifest_text);
  if (!release) {
    hm_core::log::warn(kTarget, "{} cannot be read: {}", store.name(manifest),
                       release.error().to_string());
    return None();
  }
  return None(std::move(*release));
}

// The scratch file the bootstrap archive is zipped into: in TMPDIR (else /tmp), named for this
// process so that two publishes never share one.
fs::path scratch_archive(const hm_wire::BootstrapName& name) {
  const auto temporary = hm_platform::environment("TMPDIR");
  const fs::path folder = temporary && !temporary->empty() ? fs::path(*temporary) : "/tmp";
  return folder / fmt::format("hollowmere-publish-{}-{}", hm_platform::process_id(), name.str());
}

// What moving from `before` to `after` means for a player: files added, changed and removed, and
// the bytes their launcher downloads (each distinct content once, and the bootstrap archive when
// the launcher changes). The distinct contents downloaded go to `fetched_files` when given.
Difference difference(const std::optional<hm_wire::Release>& before, const hm_wire::Release& after,
                      std::vector<const hm_wire::FileEntry*>* fetched_files = nullptr) {
  Difference result;
  if (before) result.from = before->version;
  std::map<RelativePath, const hm_wire::FileEntry*> old;
  if (before) {
    for (const auto& file : before->files) old.emplace(file.path, &file);
  }
  std::set<Digest> fetched;
  for (const auto& file : after.files) {
    const auto it = old.find(file.path);
    if (it == old.end()) {
      ++result.added;
    } else {
      if (it->second->sha256 == file.sha256 && it->second->size == file.size) {
        old.erase(it);
        continue;
      }
      ++result.changed;
      old.erase(it);
    }
    if (fetched.insert(file.sha256).second) {
      result.player_bytes += file.size;
      if (fetched_files != nullptr) fetched_files->push_back(&file);
    }
  }
  result.removed = old.size();
  if (!before || before->launcher != after.launcher) result.player_bytes += after.bootstrap.size;
  return result;
}

// What a player on `before` downloads of `after` by the chunk road (Difference::ChunkRoad):
// `fetched` are the contents difference() counts, `indexes` the build's, by blob. The chunks the
// player has are those of every blob of `before`, as the build's index or the origin's tells;
// a blob of `before` with neither gives none. Fails only when the store cannot be asked.
Result<Difference::ChunkRoad> chunk_road(const Store& store, const hm_wire::Release& before,
                                         const hm_wire::Release& after,
                                         const std::vector<const hm_wire::FileEntry*>& fetched,
                                         const std::map<Digest, hm_wire::ChunkIndex>& indexes,
                                         const hm_wire::ChunkIndexes& indexing) {
  std::set<hm_wire::ChunkHash> have;
  const auto add = [&](const hm_wire::ChunkIndex& index) {
    for (const auto& chunk : index.chunks) have.insert(chunk.hash);
  };
  std::set<Digest> seen;
  std::vector<const hm_wire::FileEntry*> asked;  // blobs whose index only the origin may have
  for (const auto& file : before.files) {
    if (!seen.insert(file.sha256).second) continue;
    if (const auto it = indexes.find(file.sha256); it != indexes.end()) {
      add(it->second);
    } else if (file.size >= indexing.smallest) {
      asked.push_back(&file);
    }
  }
  std::vector<std::optional<hm_wire::ChunkIndex>> found(asked.size());
  auto read = run_parallel_until_failure(store.parallel(), asked.size(), [&](std::size_t i) {
    auto text = store.read(hm_wire::chunk_index_key(asked[i]->sha256));
    if (!text) return Result<void>(std::unexpected(std::move(text.error())));
    // One that does not parse is one a launcher would not use either.
    if (*text) {
      if (auto index = hm_wire::ChunkIndex::parse(**text, asked[i]->sha256, asked[i]->size,
                                                  indexing.chunker)) {
        found[i] = std::move(*index);
      }
    }
    return Result<void>();
  });
  if (!read) return fail(std::move(read.error()));
  for (const auto& index : found) {
    if (index) add(*index);
  }

  Difference::ChunkRoad road;
  for (const hm_wire::FileEntry* file : fetched) {
    const auto it = indexes.find(file->sha256);
    if (it == indexes.end()) {
      road.whole_bytes += file->size;
      continue;
    }
    road.index_bytes += hm_wire::encoded_size(it->second.chunks.size());
    std::set<hm_wire::ChunkHash> taken;  // a chunk the blob holds twice is fetched once
    for (const auto& chunk : it->second.chunks) {
      if (!have.contains(chunk.hash) && taken.insert(chunk.hash).second) {
        road.chunk_bytes += chunk.length;
      }
    }
  }
  if (before.launcher != after.launcher) road.whole_bytes += after.bootstrap.size;
  return road;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Publishing

Result<fs::path> own_bundle() {
  auto exe = hm_platform::current_exe();
  if (!exe) return fail(std::move(exe.error()));
  const auto layout = hm_update::InstallLayout::bundled(exe->parent_path(), "/data");
  return *layout.bundle;
}

namespace {

// The launcher bundle a publish ships (--launcher, or the one this tool came in) and where its
// executable lies, inside it and on disk. Fails only when no bundle can be found.
struct LauncherBundle {
  fs::path app;
  fs::path inside;      // the executable's path in any bundle
  fs::path executable;  // app / inside
  fs::path name;        // the bundle's name in an install, which the archive's entries start with
};

Result<LauncherBundle> launcher_bundle(const Options& options) {
  LauncherBundle bundle;
  if (options.launcher) {
    bundle.app = *options.launcher;
  } else {
    auto own = own_bundle();
    if (!own) return fail(std::move(own.error()).context("finding the launcher bundle"));
    bundle.app = std::move(*own);
  }
  const auto layout = hm_update::InstallLayout::bundled("/Applications", "/data");
  bundle.inside = layout.executable.lexically_relative(*layout.bundle);
  bundle.executable = bundle.app / bundle.inside;
  bundle.name = layout.bundle->filename();
  return bundle;
}

// Fails unless the release's launcher bundle trusts one of the signing keys. A launcher that
// trusts none would take whatever release it is offered next (one that trusts no key checks no
// signature at all), so a launcher trusting the keys that replaced itself with it would leave its
// players unguarded.
Result<void> check_launcher_trusts(const Options& options, const Signers& signers) {
  auto bundle = launcher_bundle(options);
  if (!bundle) return fail(std::move(bundle.error()));
  const fs::path& app = bundle->app;
  const fs::path& executable = bundle->executable;
  // A bundle without its executable is refused further on, as every publish refuses it.
  if (auto found = files().status(executable);
      !found || found->kind != hm_platform::Kind::regular) {
    return {};
  }
  auto trusted = hm_wire::read_launcher_keys(executable);
  if (!trusted) {
    return fail(std::move(trusted.error())
                    .context(fmt::format("reading the keys the launcher {} trusts", app.native())));
  }
  for (const SigningKey& key : signers.keys) {
    if (std::ranges::find(trusted->keys(), key.public_key()) != trusted->keys().end()) return {};
  }
  const bool one = signers.keys.size() == 1;
  return fail(fmt::format(
      "the launcher {} {}, and a release signed with {} {} must name a launcher that trusts {}: "
      "build one with {} among its -DHM_TRUSTED_KEYS and give its bundle with --launcher",
      app.native(),
      trusted->empty() ? std::string("trusts no key")
                       : fmt::format("trusts only the keys {}", trusted->ids()),
      one ? "key" : "keys", signers.ids(), one ? "it" : "one of them",
      one ? signers.keys.front().public_key().to_string() : "one of their public keys"));
}

}  // namespace

Result<Published> publish(const Options& options, Store& store) {
  // The keys first: a maker finds a key that cannot be used before the build is hashed.
  auto signers = Signers::load(options.signing_keys, options.expires);
  if (!signers) return fail(std::move(signers.error()));
  if (!signers->empty()) {
    if (auto trusts = check_launcher_trusts(options, *signers); !trusts) {
      return fail(std::move(trusts.error()));
    }
  }
  if (auto build = files().status_followed(options.build);
      !build || build->kind != hm_platform::Kind::folder) {
    return fail(fmt::format("{} is not a folder", options.build.native()));
  }
  if (!options.out.empty()) {
    auto out_resolved = resolved(options.out);
    if (!out_resolved) return fail(std::move(out_resolved.error()));
    auto build_resolved = resolved(options.build);
    if (!build_resolved) return fail(std::move(build_resolved.error()));
    if (hm_update::is_within_as_written(*out_resolved, *build_resolved)) {
      return fail(fmt::format("{} lies inside {}, so the release would hold itself",
                              options.out.native(), options.build.native()));
    }
  }

  // The build's files, by path, and their contents.
  auto sources = sources_of(options.build);
  if (!sources) return fail(std::move(sources.error()));
  std::uint64_t build_bytes = 0;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(sources->size());
  for (const auto& source : *sources) {
    const auto status = files().status(source.native);
    if (!status) {
      return fail(status.error().context(fmt::format("reading {}", source.native.native())));
    }
    build_bytes += status->size;
    sizes.push_back(status->size);
    if (source.path != options.game && (status->mode & 0100) != 0) {
      hm_core::log::warn(kTarget,
                         "{} is executable, but a release carries no file modes: it is installed "
                         "not runnable, and only the game is made runnable",
                         source.native.native());
    }
  }
  // The origin's lock is held from before the store is first asked what it has until the
  // pointer has moved, so no prune deletes an object found there that the release reuses. An
  // object store's lock is taken while the build is hashed, which hides its requests; a folder's
  // costs nothing to speak of, and is taken once the release is known to be one, so a refused
  // build makes no origin folder. A dry run writes nothing, and takes no lock.
  auto take_lock = [&] {
    return OriginLock::take(store, LockKind::shared, "publish", options.locking);
  };
  std::future<Result<OriginLock>> locking;
  if (!options.dry_run && options.out.empty()) {
    locking = std::async(std::launch::async, take_lock);
  }
  std::vector<Result<Content>> hashed(sources->size(), fail("not hashed"));
  // Each file is cut into chunks as it is hashed: a blob's index costs no second read.
  std::vector<std::vector<hm_wire::ChunkEntry>> chunked(sources->size());
  {
    ProgressLine progress(options.show_progress, "hashing", sources->size(), build_bytes);
    // The largest files first, each taken by the next free worker: a few large files that fell
    // to one worker in a batch of neighbours would hold the whole publish up.
    std::vector<std::size_t> order(sources->size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::stable_sort(order, std::greater{}, [&](std::size_t i) { return sizes[i]; });
    run_parallel(hm_platform::usable_processors(), order.size(), [&](std::size_t next) {
      const std::size_t i = order[next];
      hm_wire::Chunking chunking(options.indexing.chunker);
      hashed[i] = hash_file((*sources)[i].native, [&](std::uint64_t n) { progress.add_bytes(n); },
                            &chunking);
      if (hashed[i] && hashed[i]->size >= options.indexing.smallest) chunked[i] = chunking.finish();
      progress.file_done();
    });
  }
  std::vector<hm_wire::FileEntry> entries;
  for (std::size_t i = 0; i < sources->size(); ++i) {
    if (!hashed[i]) return fail(std::move(hashed[i].error()));
    entries.push_back({(*sources)[i].path, hashed[i]->digest, hashed[i]->size});
  }

  // The launcher: its executable, and the whole bundle zipped as the bootstrap.
  auto bundle = launcher_bundle(options);
  if (!bundle) return fail(std::move(bundle.error()));
  const fs::path& app = bundle->app;
  const fs::path& inside = bundle->inside;
  const fs::path& executable = bundle->executable;
  if (auto found = hm_platform::files().status(executable);
      !found || found->kind != hm_platform::Kind::regular) {
    return fail(fmt::format("{} is no launcher bundle: it has no executable file at {}",
                            app.native(), inside.native()));
  }
  hm_wire::Chunking launcher_chunking(options.indexing.chunker);
  auto launcher = hash_file(executable, {}, &launcher_chunking);
  if (!launcher) return fail(std::move(launcher.error()));
  auto bootstrap_name = hm_wire::BootstrapName::parse(
      fmt::format("Hollowmere-{}-{}.zip", options.version, hm_core::to_string(options.platform)));
  if (!bootstrap_name) return fail(std::move(bootstrap_name.error()));
  // The archive's digest and size are known once it is written, below.
  hm_wire::Bootstrap bootstrap{Digest(Digest::Bytes{}), 0, std::move(*bootstrap_name)};

  hm_wire::Release release{
      .schema = hm_wire::kSchema,
      .platform = options.platform,
      .version = options.version,
      .commit = options.commit,
      .published = hm_wire::Timestamp(hm_wire::Timestamp::now().seconds()),
      .launcher = {launcher->digest, launcher->size},
      .bootstrap = std::move(bootstrap),
      .game = options.game,
      .files = std::move(entries),
      .chunk_indexes = options.indexing,
  };
  // Nothing is written for a release that could not be read back.
  if (auto checked = hm_wire::Release::check(release); !checked) {
    return fail(std::move(checked.error()));
  }

  // The bootstrap archive, zipped into a scratch file of this process's own.
  const fs::path zip_path = scratch_archive(release.bootstrap.name);
  struct RemoveScratch {
    fs::path path;
    ~RemoveScratch() { (void)files().remove_file(path); }
  } remove_scratch{zip_path};
  if (auto zipped = zip_bundle(app, bundle->name.native(), zip_path); !zipped) {
    return fail(std::move(zipped.error()));
  }
  hm_wire::Chunking zip_chunking(options.indexing.chunker);
  auto zip = hash_file(zip_path, {}, &zip_chunking);
  if (!zip) return fail(std::move(zip.error()));
  release.bootstrap.sha256 = zip->digest;
  release.bootstrap.size = zip->size;

  // A version is published once; publishing the same contents again keeps it. Checked before any
  // object changes, so a refused publish changes nothing people can fetch.
  if (auto checked = check_not_published_otherwise(store, release); !checked) {
    return fail(std::move(checked.error()));
  }
  if (auto checked =
          refuse_unsigned_over_signed(store, options.channel, options.platform, *signers);
      !checked) {
    return fail(std::move(checked.error()));
  }

  std::optional<OriginLock> lock;
  if (!options.dry_run) {
    auto taken = locking.valid() ? locking.get() : take_lock();
    if (!taken) return fail(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }

  // Every object the release needs, and where each comes from.
  std::map<Digest, fs::path> source_of;
  source_of.emplace(launcher->digest, executable);
  source_of.emplace(zip->digest, zip_path);
  for (std::size_t i = 0; i < sources->size(); ++i) {
    source_of.emplace(release.files[i].sha256, (*sources)[i].native);
  }
  const std::vector<Needed> needed = needed_by(release);

  // The chunk index of every blob of at least `smallest` bytes, and whether the origin has it.
  std::map<Digest, hm_wire::ChunkIndex> indexes;
  const auto index = [&](const Content& content, std::vector<hm_wire::ChunkEntry> chunks) {
    if (content.size < options.indexing.smallest) return;
    indexes.try_emplace(content.digest,
                        hm_wire::ChunkIndex{content.digest, content.size, options.indexing.chunker,
                                            std::move(chunks)});
  };
  for (std::size_t i = 0; i < sources->size(); ++i) index(*hashed[i], std::move(chunked[i]));
  index(*launcher, launcher_chunking.finish());
  index(*zip, zip_chunking.finish());
  std::vector<Needed> index_needed;
  std::vector<std::string> index_bytes;
  for (const auto& [digest, chunk_index] : indexes) {
    index_bytes.push_back(chunk_index.encode());
    index_needed.push_back({hm_wire::chunk_index_key(digest),
                            {Digest::of_bytes(index_bytes.back()), index_bytes.back().size()}});
  }
  auto indexes_there = store.holding(index_needed);
  if (!indexes_there) return fail(std::move(indexes_there.error()));
  std::vector<std::size_t> missing_indexes;
  for (std::size_t i = 0; i < index_needed.size(); ++i) {
    if (!(*indexes_there)[i]) missing_indexes.push_back(i);
  }
  // Which are there already: an object store is asked for each object's size, a folder's copies
  // are read through.
  auto there = store.holding(needed);
  if (!there) return fail(std::move(there.error()));
  std::vector<std::size_t> missing;
  std::uint64_t missing_bytes = 0;
  for (std::size_t i = 0; i < needed.size(); ++i) {
    if (!(*there)[i]) {
      missing.push_back(i);
      missing_bytes += needed[i].content.size;
    }
  }

  Published published{.release = release, .pointer = pointer_to(release, options.channel)};
  published.dry_run = options.dry_run;
  for (std::size_t i : missing) {
    if (hm_wire::blob_of(needed[i].key)) ++published.blobs_written;
    published.bytes_written += needed[i].content.size;
  }
  for (std::size_t i : missing_indexes) {
    ++published.indexes_written;
    published.bytes_written += index_needed[i].content.size;
    missing_bytes += index_needed[i].content.size;
  }
  auto before = channel_release(store, options.channel, options.platform);
  if (!before) return fail(std::move(before.error()));
  std::vector<const hm_wire::FileEntry*> fetched;
  published.difference = difference(*before, release, &fetched);
  if (options.dry_run) {
    if (*before) {
      auto road = chunk_road(store, **before, release, fetched, indexes, options.indexing);
      if (!road) return fail(std::move(road.error()));
      published.difference.chunk_road = *road;
    }
    return published;
  }

  // The objects and the chunk indexes first, in parallel; the first failure stops the rest from
  // starting.
  {
    const std::size_t count = missing.size() + missing_indexes.size();
    ProgressLine progress(options.show_progress, "uploading", count, missing_bytes);
    auto stored = run_parallel_until_failure(store.parallel(), count, [&](std::size_t m) {
      if (m >= missing.size()) {
        const std::size_t i = missing_indexes[m - missing.size()];
        auto put = store.put_text(index_needed[i].key, index_bytes[i]);
        progress.add_bytes(index_bytes[i].size());
        progress.file_done();
        return put;
      }
      const Needed& object = needed[missing[m]];
      auto put = store.put_file(object.key, source_of.at(object.content.digest), object.content,
                                [&](std::uint64_t n) { progress.add_bytes(n); });
      progress.file_done();
      return put;
    });
    if (!stored) return fail(std::move(stored.error()));
  }

  // Then the manifest, and the pointer last.
  if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
  if (auto written = write_release(store, release, *signers); !written) {
    return fail(std::move(written.error()));
  }
  // An object found there before the uploads that the channel's release did not need may have
  // been pruned meanwhile. With the manifest written a prune keeps it, so whatever is gone now
  // goes up again before the pointer moves.
  {
    std::set<std::string> had;
    if (*before) {
      for (const auto& object : needed_by(**before)) had.insert(object.key);
    }
    std::vector<std::size_t> reused;
    std::size_t m = 0;
    for (std::size_t i = 0; i < needed.size(); ++i) {
      if (m < missing.size() && missing[m] == i) {
        ++m;
      } else if (!had.contains(needed[i].key)) {
        reused.push_back(i);
      }
    }
    // So is an index found there whose blob that release did not need: prune takes the two
    // together.
    std::vector<std::size_t> reused_indexes;
    std::size_t n = 0;
    for (std::size_t i = 0; i < index_needed.size(); ++i) {
      if (n < missing_indexes.size() && missing_indexes[n] == i) {
        ++n;
      } else if (!had.contains(blob_key(*hm_wire::chunk_index_of(index_needed[i].key)))) {
        reused_indexes.push_back(i);
      }
    }
    const std::size_t count = reused.size() + reused_indexes.size();
    auto restored = run_parallel_until_failure(store.parallel(), count, [&](std::size_t r) {
      if (r >= reused.size()) {
        const std::size_t i = reused_indexes[r - reused.size()];
        auto found = store.stat(index_needed[i].key);
        if (found && *found && (*found)->size == index_needed[i].content.size) {
          return Result<void>();
        }
        return store.put_text(index_needed[i].key, index_bytes[i]);
      }
      const Needed& object = needed[reused[r]];
      auto found = store.stat(object.key);
      if (found && *found && (*found)->size == object.content.size) return Result<void>();
      return store.put_file(object.key, source_of.at(object.content.digest), object.content, {});
    });
    if (!restored) return fail(std::move(restored.error()));
  }
  if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
  if (auto written = write_pointer(store, published.pointer, *signers); !written) {
    return fail(std::move(written.error()));
  }
  return published;
}

Result<std::unique_ptr<Store>> open_store(const Options& options) {
  if (!options.to.empty()) return open_store(Where{options.to, options.endpoint});
  return folder_store(options.out);
}

std::string summary(const Published& published) {
  const auto& release = published.release;
  std::uint64_t bytes = 0;
  for (const auto& file : release.files) bytes += file.size;
  const std::string channel(hm_wire::to_string(published.pointer.channel));
  std::string text = fmt::format(
      "{}published the {} release {}: {} files, {} bytes, {} new blobs{} ({} bytes {}); {} {} at "
      "it\n",
      published.dry_run ? "dry run: would have " : "", hm_core::to_string(release.platform),
      release.version, release.files.size(), bytes, published.blobs_written,
      published.indexes_written == 0
          ? std::string()
          : fmt::format(" and {} chunk indexes", published.indexes_written),
      published.bytes_written, published.dry_run ? "to write" : "written", channel,
      published.dry_run ? "would point" : "points");
  const Difference& difference = published.difference;
  if (difference.from) {
    text += fmt::format(
        "against {} on {}: {} files added, {} changed, {} removed; a player on {} downloads {} "
        "bytes\n",
        *difference.from, channel, difference.added, difference.changed, difference.removed,
        *difference.from, difference.player_bytes);
    // Said only where an index changes something: no blob fetched has one, nothing changes.
    if (const auto& road = difference.chunk_road; road && road->index_bytes > 0) {
      text += fmt::format(
          "with chunk indexes, a player on {} downloads {} bytes: {} in chunks {} does not have, "
          "{} in files fetched whole and {} of chunk indexes\n",
          *difference.from, road->total(), road->chunk_bytes, *difference.from, road->whole_bytes,
          road->index_bytes);
    }
  } else {
    text += fmt::format("{} had no release: a new player downloads {} bytes\n", channel,
                        difference.player_bytes);
  }
  if (published.dry_run) text += "nothing was written\n";
  return text;
}

Result<Published> publish(const Options& options) {
  auto store = open_store(options);
  if (!store) return fail(std::move(store.error()));
  return publish(options, **store);
}

}  // namespace hm_publish
