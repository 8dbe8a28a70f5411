// Sections: promote, sign, check, prune.
#include "maintain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "documents.hpp"
#include "lock.hpp"
#include "parallel.hpp"
#include "progress_line.hpp"
#include "s3_store.hpp"
#include "wire/origin_keys.hpp"

namespace hm_publish {
namespace {

using hm_core::fail;
using hm_core::Result;
using hm_wire::Channel;

// What check walks when no channel is asked for, in this order; the last entry is where it decides
// that the origin has no pointer at all. Prune does not use this list: it finds channels by
// listing "channel/".
constexpr Channel kChannels[] = {Channel::Stable, Channel::Test};

// What is wrong with one needed object, or nothing.
struct Finding {
  std::string problem;  // empty when the object is right
};

// A blob's chunk index as the origin holds it, read and parsed before the blob is looked at.
struct IndexFound {
  std::string name;                          // the index's name in the store
  std::optional<hm_wire::ChunkIndex> index;  // none: it is missing or wrong, `problem` says how
  std::string problem;
};

// The first chunk where the index and the blob's bytes, cut as they were read, part; nothing when
// they agree.
std::string index_mismatch(const IndexFound& found, const std::vector<hm_wire::ChunkEntry>& cut) {
  const auto& chunks = found.index->chunks;
  std::size_t i = 0;
  std::uint64_t offset = 0;
  while (i < chunks.size() && i < cut.size() && chunks[i] == cut[i]) offset += chunks[i++].length;
  if (i == chunks.size() && i == cut.size()) return {};
  return fmt::format(
      "{} does not match its blob from byte {} on: its chunk {} is not the blob's, so every "
      "launcher that reads it fetches the blob whole",
      found.name, offset, i);
}

Result<Finding> look_at(const Store& store, const Needed& object, bool deep,
                        const IndexFound* index = nullptr) {
  const std::string name = store.name(object.key);
  if (deep) {
    // Read up to one byte past the release's size: a body longer than that, or one that never
    // ends, is wrong whatever follows. A blob with a chunk index is cut as it is read too.
    std::optional<hm_wire::Chunking> chunking;
    if (index != nullptr && index->index) chunking.emplace(index->index->chunker);
    auto content = store.hash(object.key, object.content.size, chunking ? &*chunking : nullptr);
    if (!content) return fail(std::move(content.error()));
    if (!*content) return Finding{fmt::format("{} is missing", name)};
    if ((*content)->size > object.content.size) {
      return Finding{fmt::format("{} holds more than the {} bytes the release has", name,
                                 object.content.size)};
    }
    if ((*content)->size != object.content.size) {
      return Finding{fmt::format("{} holds {} bytes where the release has {}", name,
                                 (*content)->size, object.content.size)};
    }
    if ((*content)->digest != object.content.digest) {
      return Finding{fmt::format("{} has the digest {} where the release has {}", name,
                                 (*content)->digest.to_string(),
                                 object.content.digest.to_string())};
    }
    if (chunking) return Finding{index_mismatch(*index, chunking->finish())};
    return Finding{};
  }
  auto found = store.stat(object.key);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return Finding{fmt::format("{} is missing", name)};
  if ((*found)->size != object.content.size) {
    return Finding{fmt::format("{} holds {} bytes where the release has {}", name, (*found)->size,
                               object.content.size)};
  }
  return Finding{};
}

// Looks at every object in parallel, each blob with its chunk index in `indexes` when it has one.
// Fails with the first request that could not be made.
Result<std::vector<std::string>> problems_of(
    const Store& store, const std::vector<Needed>& needed, bool deep,
    ProgressLine* progress = nullptr, const std::map<std::string, IndexFound>* indexes = {}) {
  std::vector<Finding> findings(needed.size());
  auto looked = run_parallel_until_failure(store.parallel() * 2, needed.size(), [&](std::size_t i) {
    const IndexFound* index = nullptr;
    if (indexes != nullptr) {
      if (const auto it = indexes->find(needed[i].key); it != indexes->end()) index = &it->second;
    }
    auto finding = look_at(store, needed[i], deep, index);
    if (progress != nullptr) {
      progress->add_bytes(needed[i].content.size);
      progress->file_done();
    }
    if (!finding) return Result<void>(std::unexpected(std::move(finding.error())));
    findings[i] = std::move(*finding);
    return Result<void>();
  });
  if (!looked) return fail(std::move(looked.error()));
  std::vector<std::string> problems;
  for (auto& finding : findings) {
    if (!finding.problem.empty()) problems.push_back(std::move(finding.problem));
  }
  return problems;
}

// The chunk index of each blob of `needed` that the release says has one, by the blob's key: with
// `deep` read and parsed, else only looked for. Fails with the first request that could not be
// made.
Result<std::map<std::string, IndexFound>> indexes_of(const Store& store,
                                                     const hm_wire::Release& release,
                                                     const std::vector<Needed>& needed, bool deep) {
  std::map<std::string, IndexFound> found;
  if (!release.chunk_indexes) return found;
  const hm_wire::ChunkIndexes& indexing = *release.chunk_indexes;
  std::vector<const Needed*> blobs;
  for (const auto& object : needed) {
    if (hm_wire::blob_of(object.key) && object.content.size >= indexing.smallest) {
      blobs.push_back(&object);
      found[object.key].name = store.name(hm_wire::chunk_index_key(object.content.digest));
    }
  }
  auto looked = run_parallel_until_failure(store.parallel() * 2, blobs.size(), [&](std::size_t i) {
    const Needed& blob = *blobs[i];
    IndexFound& index = found.at(blob.key);
    const std::string key = hm_wire::chunk_index_key(blob.content.digest);
    const auto missing = [&] {
      index.problem = fmt::format(
          "{} is missing, and the release says every blob of {} bytes or more has a chunk index",
          index.name, indexing.smallest);
    };
    if (!deep) {
      auto there = store.stat(key);
      if (!there) return Result<void>(std::unexpected(std::move(there.error())));
      if (!*there) missing();
      return Result<void>();
    }
    auto text = store.read(key);
    if (!text) return Result<void>(std::unexpected(std::move(text.error())));
    if (!*text) {
      missing();
      return Result<void>();
    }
    auto parsed = hm_wire::ChunkIndex::parse(**text, blob.content.digest, blob.content.size,
                                             indexing.chunker);
    if (!parsed) {
      index.problem = fmt::format("{} cannot be used: {}", index.name, parsed.error().to_string());
      return Result<void>();
    }
    index.index = std::move(*parsed);
    return Result<void>();
  });
  if (!looked) return fail(std::move(looked.error()));
  return found;
}

// The keys in the public key files, after the signing keys' own.
Result<hm_wire::Trust> trust_of(const std::vector<std::filesystem::path>& paths,
                                const Signers& signers = {}) {
  std::vector<hm_wire::PublicKey> keys;
  for (const auto& key : signers.keys) keys.push_back(key.public_key());
  for (const auto& path : paths) {
    auto key = read_public_key(path);
    if (!key) return fail(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return hm_wire::Trust(std::move(keys));
}

// The signature of the document at `key`, checked against `trust`: what it states and the id of
// the key that made it, or what is wrong.
struct SignatureFinding {
  std::string key_id;
  std::optional<hm_wire::Statement> statement;
  std::string problem;                         // empty when the signature is good
  std::string text;                            // the document's text, when it is there
  std::optional<hm_wire::SignatureFile> file;  // the signature file, when it reads as one
  bool missing = false;                        // the document is not there
};

Result<SignatureFinding> signature_of(const Store& store, const hm_wire::Trust& trust,
                                      const std::string& key) {
  auto document = store.read(key);
  if (!document) return fail(std::move(document.error()));
  if (!*document) {
    return SignatureFinding{.problem = fmt::format("{} is missing", store.name(key)),
                            .missing = true};
  }
  auto signature = store.read(signature_key(key, **document));
  if (!signature) return fail(std::move(signature.error()));
  SignatureFinding finding;
  finding.text = std::move(**document);
  if (*signature) {
    if (auto file = hm_wire::SignatureFile::parse(**signature)) finding.file = std::move(*file);
  }
  auto checked = trust.check(key, store.name(key), finding.text, *signature);
  if (!checked) {
    finding.problem = checked.error().error.to_string();
  } else {
    finding.key_id = std::move(checked->key_id);
    finding.statement = std::move(checked->statement);
  }
  return finding;
}

}  // namespace

std::string how_long(std::chrono::seconds span) {
  using namespace std::chrono;
  const auto count = [](auto n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (span >= days(2)) return count(duration_cast<days>(span).count(), "day");
  if (span >= hours(2)) return count(duration_cast<hours>(span).count(), "hour");
  if (span >= minutes(2)) return count(duration_cast<minutes>(span).count(), "minute");
  return count(span.count(), "second");
}

// ---------------------------------------------------------------------------------------------
// Promote

Result<hm_wire::ChannelPointer> promote(const PromoteOptions& options, Store& store) {
  auto signers = Signers::load(options.signing_keys, options.expires);
  if (!signers) return fail(std::move(signers.error()));
  if (auto checked =
          refuse_unsigned_over_signed(store, options.channel, options.platform, *signers);
      !checked) {
    return fail(std::move(checked.error()));
  }
  auto lock = OriginLock::take(store, LockKind::shared, "promote", options.locking);
  if (!lock) return fail(std::move(lock.error()));
  std::optional<hm_core::Version> chosen = options.version;
  if (!chosen) {
    auto from = read_pointer(store, *options.from, options.platform);
    if (!from) return fail(std::move(from.error()));
    if (!*from) {
      return fail(fmt::format("the {} channel has no {} release to promote: {} is missing",
                              hm_wire::to_string(*options.from),
                              hm_core::to_string(options.platform),
                              store.name(pointer_key(*options.from, options.platform))));
    }
    chosen = (*from)->version;
  }
  const hm_core::Version version = *chosen;
  auto release = read_release(store, options.platform, version);
  if (!release) return fail(std::move(release.error()));
  if (!*release) {
    return fail(fmt::format("the {} release {} is not published: {} is missing",
                            hm_core::to_string(options.platform), version,
                            store.name(manifest_key(options.platform, version))));
  }
  // A signed pointer vouches for the release it names, so that release must be signed by a key
  // the maker trusts.
  if (!signers->empty()) {
    auto trust = trust_of(options.public_keys, *signers);
    if (!trust) return fail(std::move(trust.error()));
    auto signature = signature_of(store, *trust, manifest_key(options.platform, version));
    if (!signature) return fail(std::move(signature.error()));
    if (!signature->problem.empty()) {
      return fail(fmt::format("the {} channel is not moved to {}: {}",
                              hm_wire::to_string(options.channel), version, signature->problem));
    }
  }
  auto problems = problems_of(store, needed_by(**release), false);
  if (!problems) return fail(std::move(problems.error()));
  if (!problems->empty()) {
    std::string text = fmt::format("the {} channel is not moved to {}, which is not whole: {}",
                                   hm_wire::to_string(options.channel), version, problems->front());
    if (problems->size() > 1) text += fmt::format(" (and {} more)", problems->size() - 1);
    return fail(std::move(text));
  }
  auto pointer = pointer_to(**release, options.channel);
  if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
  if (auto written = write_pointer(store, pointer, *signers); !written) {
    return fail(std::move(written.error()));
  }
  return pointer;
}

// ---------------------------------------------------------------------------------------------
// Sign

namespace {

// The document at `key` and its signature, which a signing key or one of the public keys must
// vouch for already: the store alone is no proof of what the maker published. `what` names the
// document in the failure.
Result<SignatureFinding> vouched_for(const SignOptions& options, const Signers& signers,
                                     const Store& store, const std::string& key,
                                     const std::string& what) {
  auto trust = trust_of(options.public_keys, signers);
  if (!trust) return fail(std::move(trust.error()));
  auto finding = signature_of(store, *trust, key);
  if (!finding) return fail(std::move(finding.error()));
  if (finding->missing) {
    return fail(fmt::format("{} is not published: {} is missing", what, store.name(key)));
  }
  if (!finding->problem.empty()) {
    return fail(hm_core::Error(finding->problem)
                    .context(fmt::format("{} is not signed with key {}", what,
                                         signers.ids().empty() ? trust->ids() : signers.ids())));
  }
  return finding;
}

}  // namespace

Result<Signed> sign_release(const SignOptions& options, Store& store) {
  auto signers = Signers::load(options.signing_keys, options.expires);
  if (!signers) return fail(std::move(signers.error()));
  auto lock = OriginLock::take(store, LockKind::shared, "sign", options.locking);
  if (!lock) return fail(std::move(lock.error()));
  const std::string key = manifest_key(options.platform, *options.version);
  auto finding = vouched_for(
      options, *signers, store, key,
      fmt::format("the {} release {}", hm_core::to_string(options.platform), *options.version));
  if (!finding) return fail(std::move(finding.error()));
  // The statement stays, and so do the other keys' signatures of it: the keys given add theirs.
  hm_wire::SignatureFile file = std::move(*finding->file);
  if (auto made = sign_with(file, *signers); !made) return fail(std::move(made.error()));
  if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
  if (auto written = write_signature(store, key, finding->text, file, *signers); !written) {
    return fail(std::move(written.error()));
  }
  return Signed{store.name(key), store.name(signature_key(key, finding->text)),
                std::move(file.statement), signers->ids()};
}

Result<Signed> sign_pointer(const SignOptions& options, Store& store,
                            std::optional<hm_wire::Timestamp> now) {
  auto signers = Signers::load(options.signing_keys, options.expires);
  if (!signers) return fail(std::move(signers.error()));
  auto lock = OriginLock::take(store, LockKind::shared, "sign", options.locking);
  if (!lock) return fail(std::move(lock.error()));
  const std::string key = pointer_key(*options.channel, options.platform);
  auto finding =
      vouched_for(options, *signers, store, key,
                  fmt::format("the {} pointer for {}", hm_wire::to_string(*options.channel),
                              hm_core::to_string(options.platform)));
  if (!finding) return fail(std::move(finding.error()));
  auto serial = next_serial(store, *options.channel, options.platform);
  if (!serial) return fail(std::move(serial.error()));
  const auto from = now.value_or(hm_wire::Timestamp::now()).seconds();
  // A new statement of the same bytes: the signature at their address is replaced, and a
  // signature of the old statement, by whatever key, no longer belongs in it.
  hm_wire::SignatureFile file{.statement = {.document = key,
                                            .sha256 = hm_wire::Digest::of_bytes(finding->text),
                                            .serial = *serial,
                                            .expires = hm_wire::Timestamp(from + signers->life)},
                              .signatures = {}};
  if (auto made = sign_with(file, *signers); !made) return fail(std::move(made.error()));
  if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
  if (auto written = write_signature(store, key, finding->text, file, *signers); !written) {
    return fail(std::move(written.error()));
  }
  return Signed{store.name(key), store.name(signature_key(key, finding->text)),
                std::move(file.statement), signers->ids()};
}

// ---------------------------------------------------------------------------------------------
// Check

Result<CheckReport> check(const CheckOptions& options, const Store& store,
                          std::optional<hm_wire::Timestamp> now) {
  const hm_wire::Timestamp checked_at = now.value_or(hm_wire::Timestamp::now());
  CheckReport report;
  std::vector<Channel> channels;
  if (options.channel) {
    channels.push_back(*options.channel);
  } else {
    channels.assign(std::begin(kChannels), std::end(kChannels));
  }
  std::optional<hm_wire::Trust> trust;
  if (!options.public_keys.empty()) {
    auto keys = trust_of(options.public_keys);
    if (!keys) return fail(std::move(keys.error()));
    trust = std::move(*keys);
  }
  const std::string platform(hm_core::to_string(options.platform));
  bool any_pointer = false;
  for (const Channel channel : channels) {
    const std::string label = fmt::format("{} {}", hm_wire::to_string(channel), platform);
    const std::string pointer_name = store.name(pointer_key(channel, options.platform));
    auto pointer = read_pointer(store, channel, options.platform);
    if (!pointer) {
      // A request that could not be made at all is the check's own failure.
      if (!pointer.error().to_string().starts_with(pointer_name)) {
        return fail(std::move(pointer.error()));
      }
      report.lines.push_back(fmt::format("{}: {}", label, pointer.error().to_string()));
      ++report.problems;
      continue;
    }
    if (!*pointer) {
      report.lines.push_back(fmt::format("{}: no release ({} is missing)", label, pointer_name));
      // A channel asked for by name must be there, and so must one of them: an origin with no
      // pointer at all is more likely a wrong address than an origin not yet published to.
      if (options.channel || (channel == channels.back() && !any_pointer)) ++report.problems;
      continue;
    }
    any_pointer = true;
    const std::size_t problems_before = report.problems;
    // Who signed the pointer and the manifest, when they are signed as they must be.
    std::vector<std::string> signers;
    std::string lasts;  // how long the pointer's signature has left
    auto check_signature = [&](const std::string& key) -> Result<void> {
      auto finding = signature_of(store, *trust, key);
      if (!finding) return fail(std::move(finding.error()));
      if (finding->problem.empty()) {
        signers.push_back(std::move(finding->key_id));
        const hm_wire::Statement& statement = *finding->statement;
        if (!statement.expires) return {};
        const auto left = statement.expires->seconds() - checked_at.seconds();
        if (checked_at > *statement.expires) {
          report.lines.push_back(fmt::format(
              "{}: {}'s signature expired at {}, {} ago, and launchers that trust keys refuse "
              "it: sign it again with hollowmere-publish sign --channel {}",
              label, store.name(key), *statement.expires, how_long(-left),
              hm_wire::to_string(channel)));
          ++report.problems;
        } else {
          lasts = fmt::format("; the pointer's signature (serial {}) expires in {}",
                              *statement.serial, how_long(left));
        }
      } else {
        report.lines.push_back(fmt::format("{}: {}", label, finding->problem));
        ++report.problems;
      }
      return {};
    };
    if (trust) {
      if (auto checked = check_signature(pointer_key(channel, options.platform)); !checked) {
        return fail(std::move(checked.error()));
      }
    }
    const hm_core::Version version = (*pointer)->version;
    const std::string manifest_name = store.name(manifest_key(options.platform, version));
    auto release = read_release(store, options.platform, version);
    if (!release) {
      if (!release.error().to_string().starts_with(manifest_name)) {
        return fail(std::move(release.error()));
      }
      report.lines.push_back(fmt::format("{}: {}", label, release.error().to_string()));
      ++report.problems;
      continue;
    }
    if (!*release) {
      report.lines.push_back(
          fmt::format("{}: points at {}, but {} is missing", label, version, manifest_name));
      ++report.problems;
      continue;
    }
    if (trust) {
      if (auto checked = check_signature(manifest_key(options.platform, version)); !checked) {
        return fail(std::move(checked.error()));
      }
    }
    if ((*pointer)->bootstrap != (*release)->bootstrap) {
      report.lines.push_back(fmt::format("{}: the pointer and {} name different bootstrap archives",
                                         label, manifest_name));
      ++report.problems;
    }
    const std::vector<Needed> needed = needed_by(**release);
    std::uint64_t bytes = 0;
    for (const auto& object : needed) bytes += object.content.size;
    auto indexes = indexes_of(store, **release, needed, options.deep);
    if (!indexes) return fail(std::move(indexes.error()));
    std::vector<std::string> problems;
    for (auto& [key, index] : *indexes) {
      if (!index.problem.empty()) problems.push_back(index.problem);
    }
    {
      ProgressLine progress(options.show_progress && options.deep, "reading", needed.size(), bytes);
      auto found = problems_of(store, needed, options.deep, &progress, &*indexes);
      if (!found) return fail(std::move(found.error()));
      problems.insert(problems.end(), found->begin(), found->end());
    }
    report.objects += needed.size() + indexes->size();
    for (auto& problem : problems) {
      report.lines.push_back(fmt::format("{}: {}", label, problem));
      ++report.problems;
    }
    if (report.problems == problems_before) {
      std::string signed_by;
      if (trust) {
        signed_by = signers[0] == signers[1]
                        ? fmt::format(", signed by key {}", signers[0])
                        : fmt::format(", the pointer signed by key {} and the manifest by key {}",
                                      signers[0], signers[1]);
      }
      const std::string with_indexes =
          indexes->empty() ? std::string()
                           : fmt::format(" and {} chunk indexes{}", indexes->size(),
                                         options.deep ? ", each matching its blob" : "");
      report.lines.push_back(fmt::format(
          "{}: {} is whole: {} objects, {} bytes{}{}{}{}", label, version, needed.size(), bytes,
          options.deep ? ", every digest right" : "", with_indexes, signed_by, lasts));
    }
  }
  return report;
}

// ---------------------------------------------------------------------------------------------
// Prune

namespace {

using hm_wire::manifest_of;
using hm_wire::pointer_of;
using hm_wire::signed_document_of;

// The manifest whose signature of the first form the key names ("{manifest}.sig"); nullopt for
// any other name.
std::optional<std::string> signed_manifest_of(std::string_view key) {
  const auto document = hm_wire::first_form_signed_of(key);
  if (!document || !manifest_of(*document)) return std::nullopt;
  return std::string(*document);
}

// Whether the key names an object of a release: a blob by its digest, a blob's chunk index, or a
// download by a bootstrap archive's name. Nothing else a listing holds is ever deleted.
bool is_release_object(std::string_view key) {
  return hm_wire::blob_of(key) || hm_wire::chunk_index_of(key) || hm_wire::download_of(key);
}

struct Keeping {
  std::set<std::string> manifests;  // keys of the manifests kept
  std::set<std::string> needed;     // keys of the objects they need
  std::vector<std::string> releases;
  std::vector<StoredObject> listed;  // every object of the origin that prune may delete
  // The signatures of the bytes the kept manifests and the pointers hold now.
  std::set<std::string> signatures;
};

// Reads what the origin keeps now: the pointers, the manifests, and every object they need.
Result<Keeping> keeping(const Store& store, const PruneOptions& options, std::int64_t now) {
  Keeping result;
  // The releases of each platform, newest first.
  std::map<hm_core::Platform, std::vector<std::pair<hm_core::Version, StoredObject>>> releases;
  auto manifests = store.list(hm_wire::kManifests);
  if (!manifests) return fail(std::move(manifests.error()));
  for (auto& object : *manifests) {
    if (auto named = manifest_of(object.key)) {
      releases[named->first].push_back({named->second, object});
      result.listed.push_back(object);
    } else if (signed_manifest_of(object.key)) {
      // A manifest's signature goes with it, and one whose manifest is gone goes too.
      result.listed.push_back(object);
    } else if (auto document = signed_document_of(object.key); document && manifest_of(*document)) {
      // So does one of bytes its manifest no longer holds.
      result.listed.push_back(object);
    }
  }
  for (auto& [platform, list] : releases) {
    std::ranges::sort(list, [](const auto& a, const auto& b) { return b.first < a.first; });
  }
  auto keep = [&](hm_core::Platform platform, const hm_core::Version& version) {
    result.manifests.insert(manifest_key(platform, version));
  };
  for (const auto& [platform, list] : releases) {
    for (const auto& [version, object] : list) {
      if (object.modified > now - options.grace) keep(platform, version);
    }
  }
  auto pointers = store.list(hm_wire::kPointers);
  if (!pointers) return fail(std::move(pointers.error()));
  for (const auto& object : *pointers) {
    // The signature of a pointer the channel held once goes; the first form's, beside the
    // pointer's own name, is left as it is.
    if (auto document = signed_document_of(object.key); document && pointer_of(*document)) {
      result.listed.push_back(object);
      continue;
    }
    auto named = pointer_of(object.key);
    if (!named) continue;
    const auto [channel, platform] = *named;
    std::string text;
    auto pointer = read_pointer(store, channel, platform, &text);
    if (!pointer) return fail(std::move(pointer.error()));
    if (!*pointer) continue;
    result.signatures.insert(signature_key(object.key, text));
    keep(platform, (*pointer)->version);
    std::size_t below = 0;
    for (const auto& [version, listed] : releases[platform]) {
      if (below == options.keep) break;
      if (version < (*pointer)->version) {
        keep(platform, version);
        ++below;
      }
    }
  }
  for (const auto& key : result.manifests) {
    auto named = manifest_of(key);
    std::string text;
    auto release = read_release(store, named->first, named->second, &text);
    if (!release) return fail(std::move(release.error()));
    // A pointer at a release whose manifest is gone keeps nothing more; check says so.
    if (!*release) continue;
    result.signatures.insert(signature_key(key, text));
    result.releases.push_back(
        fmt::format("{} {}", hm_core::to_string(named->first), named->second));
    for (const auto& object : needed_by(**release)) {
      result.needed.insert(object.key);
      // A blob's index goes with it, and only with it: whatever the release says of indexes, so
      // that one written for the blob by a later publish stays while the blob does.
      if (hm_wire::blob_of(object.key)) {
        result.needed.insert(hm_wire::chunk_index_key(object.content.digest));
      }
    }
  }
  for (const std::string_view prefix :
       {hm_wire::kBlobs, hm_wire::kChunkIndexes, hm_wire::kDownloads}) {
    auto objects = store.list(prefix);
    if (!objects) return fail(std::move(objects.error()));
    for (auto& object : *objects) {
      if (is_release_object(object.key)) result.listed.push_back(std::move(object));
    }
  }
  return result;
}

// What may go: neither kept nor needed, and older than the grace period.
std::vector<StoredObject> doomed(const Keeping& keeping, const PruneOptions& options,
                                 std::int64_t now) {
  std::vector<StoredObject> result;
  for (const auto& object : keeping.listed) {
    if (keeping.manifests.contains(object.key) || keeping.needed.contains(object.key) ||
        keeping.signatures.contains(object.key)) {
      continue;
    }
    if (const auto manifest = signed_manifest_of(object.key);
        manifest && keeping.manifests.contains(*manifest)) {
      continue;
    }
    if (object.modified > now - options.grace) continue;
    result.push_back(object);
  }
  return result;
}

}  // namespace

Result<Pruned> prune(const PruneOptions& options, Store& store, std::int64_t now) {
  // Alone on the origin while it deletes; only looking, it needs no lock.
  std::optional<OriginLock> lock;
  if (options.yes) {
    auto taken = OriginLock::take(store, LockKind::exclusive, "prune", options.locking);
    if (!taken) return fail(std::move(taken.error()));
    lock.emplace(std::move(*taken));
  }
  auto first = keeping(store, options, now);
  if (!first) return fail(std::move(first.error()));
  Pruned pruned;
  pruned.kept = first->releases;
  pruned.deleted = doomed(*first, options, now);
  if (options.yes && !pruned.deleted.empty()) {
    // Read again right before deleting: only what is still not needed goes. Manifests (and their
    // signatures) go first, so no release is ever listed whose objects are gone.
    auto again = keeping(store, options, now);
    if (!again) return fail(std::move(again.error()));
    std::set<std::string> still;
    for (const auto& object : doomed(*again, options, now)) still.insert(object.key);
    std::erase_if(pruned.deleted, [&](const StoredObject& o) { return !still.contains(o.key); });
    std::ranges::stable_partition(pruned.deleted, [](const StoredObject& o) {
      return o.key.starts_with(hm_wire::kManifests);
    });
    for (const bool manifests : {true, false}) {
      std::vector<const StoredObject*> batch;
      for (const auto& object : pruned.deleted) {
        if (object.key.starts_with(hm_wire::kManifests) == manifests) batch.push_back(&object);
      }
      auto removed = run_parallel_until_failure(store.parallel(), batch.size(), [&](std::size_t i) {
        if (auto kept = lock->held(); !kept) return kept;
        return store.remove(batch[i]->key);
      });
      if (!removed) return fail(std::move(removed.error()));
    }
  }
  for (const auto& object : pruned.deleted) pruned.bytes += object.size;

  // Uploads a publish began and never finished: their parts are kept, and billed, until aborted.
  auto unfinished = store.unfinished("");
  if (!unfinished) return fail(std::move(unfinished.error()));
  for (auto& upload : *unfinished) {
    if (upload.started == 0 || upload.started > now - options.grace) continue;
    if (options.yes) {
      if (auto kept = lock->held(); !kept) return fail(std::move(kept.error()));
      if (auto aborted = store.abort(upload); !aborted) return fail(std::move(aborted.error()));
    }
    pruned.aborted.push_back(std::move(upload));
  }
  return pruned;
}

Result<std::unique_ptr<Store>> open_store(const Where& where) {
  if (where.origin.starts_with("s3://")) {
    auto address = S3Address::parse(where.origin);
    if (!address) return fail(std::move(address.error()));
    auto settings = S3Settings::from_environment(where.endpoint);
    if (!settings) return fail(std::move(settings.error()));
    return s3_store(std::move(*settings), std::move(*address));
  }
  if (where.origin.starts_with("http://") || where.origin.starts_with("https://")) {
    return web_store(where.origin);
  }
  return folder_store(where.origin);
}

}  // namespace hm_publish
