// Reading and writing an origin's documents through a store.
#include "documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "wire/origin_keys.hpp"

namespace hm_publish {
namespace {

using hm_core::fail;
using hm_core::Result;

// Moves release manifests and channel pointers between a store and their parsed forms. Both
// writers serialise the value, parse that text again to compare, sign a statement over its digest
// when there are signers, and pass text and signature to put_document. Both readers keep three
// outcomes apart: a failure, an empty optional for an absent object, and a document whose own
// fields agree with the key it was found under. A signature's key depends on the document's exact
// bytes, so the text itself travels between these functions, not just the parsed value.
constexpr std::string_view kTarget = "hm_publish";

}  // namespace

Result<std::optional<hm_wire::ChannelPointer>> read_pointer(const Store& store,
                                                            hm_wire::Channel channel,
                                                            hm_core::Platform platform,
                                                            std::string* text_out) {
  const std::string key = pointer_key(channel, platform);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  // Two layers are unwrapped here: the outer result says whether the store answered, the inner
  // optional whether the object exists. Absence is a success, so a channel's first publish isn't
  // an error.
  if (!*text) return std::optional<hm_wire::ChannelPointer>();
  // Filled before parsing, so a caller holds the stored bytes even when the call then fails
  // because they don't parse or belong to another channel.
  if (text_out != nullptr) *text_out = **text;
  auto pointer = hm_wire::ChannelPointer::from_json(**text);
  if (!pointer) return fail(std::move(pointer.error()).context(store.name(key)));
  // A pointer stored under the wrong key still parses, so its own fields have to be compared with
  // what was asked for.
  if (pointer->channel != channel || pointer->platform != platform) {
    return fail(fmt::format("{} is the {} pointer for {}", store.name(key),
                            hm_wire::to_string(pointer->channel),
                            hm_core::to_string(pointer->platform)));
  }
  return std::optional(std::move(*pointer));
}

Result<std::optional<hm_wire::Release>> read_release(const Store& store, hm_core::Platform platform,
                                                     const hm_core::Version& version,
                                                     std::string* text_out) {
  const std::string key = manifest_key(platform, version);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<hm_wire::Release>();
  if (text_out != nullptr) *text_out = **text;
  auto release = hm_wire::Release::from_json(**text);
  if (!release) return fail(std::move(release.error()).context(store.name(key)));
  // The key comes from the platform and version asked for, and the manifest must claim the same
  // two; otherwise one release could be taken for another.
  if (release->platform != platform || release->version != version) {
    return fail(fmt::format("{} is the {} release {}", store.name(key),
                            hm_core::to_string(release->platform), release->version));
  }
  return std::optional(std::move(*release));
}

std::string Signers::ids() const {
  std::string text;
  for (const auto& key : keys) {
    if (!text.empty()) text += ", ";
    text += key.public_key().id();
  }
  return text;
}

Result<Signers> Signers::load(std::span<const std::filesystem::path> paths,
                              std::chrono::seconds life) {
  // Keys keep the order of their paths, and one failure discards those already loaded, so a
  // command never goes on with only some of its keys.
  Signers signers{.keys = {}, .life = life};
  for (const auto& path : paths) {
    auto loaded = SigningKey::load(path);
    if (!loaded) return fail(std::move(loaded.error()));
    signers.keys.push_back(std::move(*loaded));
  }
  return signers;
}

std::string signature_key(std::string_view document_key, std::string_view text) {
  // Changing a single byte of the text changes the digest and so the key. Signatures of successive
  // texts of one document therefore sit side by side instead of overwriting each other.
  return hm_wire::signature_key(document_key, hm_wire::Digest::of_bytes(text));
}

Result<std::optional<hm_wire::SignatureFile>> read_signature(const Store& store,
                                                             const std::string& key,
                                                             std::string_view text,
                                                             std::string* unreadable) {
  using None = std::optional<hm_wire::SignatureFile>;
  auto signature = store.read(signature_key(key, text));
  if (!signature) return fail(std::move(signature.error()));
  if (!*signature) return None();
  auto file = hm_wire::SignatureFile::parse(**signature);
  if (!file) {
    // Written only in this case. When there is no signature the string keeps its old value, so a
    // caller telling the two apart should pass it in empty.
    if (unreadable != nullptr) *unreadable = file.error().to_string();
    return None();
  }
  return None(std::move(*file));
}

Result<void> sign_with(hm_wire::SignatureFile& file, const Signers& signers) {
  // Serialised once, so that every key signs the same bytes.
  const std::string statement = file.statement.to_text();
  for (const auto& key : signers.keys) {
    auto signature = key.sign(statement);
    // Signatures from earlier keys have already been added to the file by now, so after a failure
    // the caller should drop it, as both writers here do.
    if (!signature) return fail(std::move(signature.error()));
    file.add(std::move(*signature));
  }
  // Nothing goes up that a launcher would not read as a signature (too many keys, above all).
  if (auto back = hm_wire::SignatureFile::parse(file.to_text()); !back) {
    return fail(std::move(back.error())
                    .context(fmt::format("the signature of {} would be no signature",
                                         file.statement.document)));
  }
  return {};
}

Result<void> write_signature(Store& store, const std::string& key, std::string_view text,
                             const hm_wire::SignatureFile& file, const Signers& signers) {
  const std::string sig = signature_key(key, text);
  if (auto put = store.put_text(sig, file.to_text()); !put) return put;
  auto back = store.read(sig);
  if (!back) return fail(std::move(back.error()).context("reading back"));
  for (const auto& signer : signers.keys) {
    // Trust is given to one signer at a time, so each signature has to pass by itself and can't be
    // covered by another signer's.
    const hm_wire::Trust trust(std::vector{signer.public_key()});
    auto checked = trust.check(key, store.name(key), text, *back);
    if (!checked) return fail(std::move(checked.error().error).context("reading back"));
    // A signature can be valid and still cover a different statement, such as one with another
    // serial or expiry, so the statement is compared as well.
    if (checked->statement != file.statement) {
      return fail(
          fmt::format("{} does not read back as the signature it was written as", store.name(sig)));
    }
  }
  return {};
}

Result<std::uint64_t> next_serial(const Store& store, hm_wire::Channel channel,
                                  hm_core::Platform platform) {
  const std::string key = pointer_key(channel, platform);
  // Zero stands for no serial seen, which makes the first one handed out 1.
  std::uint64_t highest = 0;
  const auto consider = [&](const hm_wire::SignatureFile& file) {
    // Signatures naming another document, or carrying no serial, have no say in the count.
    if (file.statement.document == key && file.statement.serial) {
      highest = std::max(highest, *file.statement.serial);
    }
  };
  // The pointer there now, whatever its signature's name looks like in a listing.
  if (auto text = store.read(key); !text) {
    return fail(std::move(text.error()));
  } else if (*text) {
    auto file = read_signature(store, key, **text);
    if (!file) return fail(std::move(file.error()));
    if (*file) consider(**file);
  }
  // And every signature of an earlier pointer still there: a serial taken once is never taken
  // again, even when the pointer's own signature has gone.
  auto listed = store.list(key + ".");
  if (!listed) return fail(std::move(listed.error()));
  for (const auto& object : *listed) {
    // The listing goes by prefix alone, so other objects may share it; only names that resolve to
    // this pointer's signatures are read.
    if (hm_wire::signed_document_of(object.key) != key) continue;
    auto text = store.read(object.key);
    if (!text) return fail(std::move(text.error()));
    // An object may go between the listing and this read; it is passed over, not treated as an
    // error.
    if (!*text) continue;
    if (auto file = hm_wire::SignatureFile::parse(**text)) consider(*file);
  }
  // Tested before adding one, so the result never exceeds kLastSerial.
  if (highest >= hm_wire::Statement::kLastSerial) {
    return fail(fmt::format(
        "the {} pointer for {} has been signed with the last serial there is ({}), and no "
        "launcher would take one signed after it",
        hm_wire::to_string(channel), hm_core::to_string(platform), highest));
  }
  // If the current pointer's signature gives 4 and a leftover one gives 7, the next serial is 8,
  // not 5.
  return highest + 1;
}

namespace {

// Puts `text` at `key`, its signature first when there is one, and reads it back: the store must
// hold exactly those bytes, since the signature covers them and not what they mean.
Result<void> put_document(Store& store, const std::string& key, const std::string& text,
                          const std::optional<hm_wire::SignatureFile>& signature,
                          const Signers& signers, std::string_view what) {
  if (signature) {
    // Should the run stop after this step, the old document still stands with its own signature,
    // and the new signature lies unused at a key of its own.
    if (auto signed_ = write_signature(store, key, text, *signature, signers); !signed_) {
      return signed_;
    }
  }
  if (auto put = store.put_text(key, text); !put) return put;
  auto back = store.read(key);
  if (!back) return fail(std::move(back.error()).context("reading back"));
  if (!*back || **back != text) {
    return fail(
        fmt::format("{} does not read back as the {} it was written from", store.name(key), what));
  }
  return {};
}

}  // namespace

Result<void> write_release(Store& store, const hm_wire::Release& release, const Signers& signers) {
  auto text = release.to_json();
  if (!text) return fail(std::move(text.error()));
  // Nothing goes up that would not read back as what it was written from.
  if (auto parsed = hm_wire::Release::from_json(*text); !parsed || *parsed != release) {
    return fail(fmt::format("the manifest of {} does not read back as the release it was made from",
                            release.version));
  }
  const std::string key = manifest_key(release.platform, release.version);
  std::optional<hm_wire::SignatureFile> signature;
  if (!signers.empty()) {
    // Publishing a release again signs the same bytes: the signatures by other keys already
    // there stay beside the new ones, so a key being rotated in does not push the old one out.
    auto there = read_signature(store, key, *text);
    if (!there) return fail(std::move(there.error()));
    // With no serial and no expiry, the statement depends only on the key and the bytes, so
    // publishing the same manifest again gives an equal statement and the stored file can be
    // extended.
    const hm_wire::Statement statement{.document = key,
                                       .sha256 = hm_wire::Digest::of_bytes(*text),
                                       .serial = std::nullopt,
                                       .expires = std::nullopt};
    // Existing signatures are kept only for an equal statement. If key A signed before and B signs
    // now, the file ends up with both; for a different statement it starts empty, as A's signature
    // wouldn't cover it.
    signature = *there && (*there)->statement == statement
                    ? std::move(**there)
                    : hm_wire::SignatureFile{.statement = statement, .signatures = {}};
    if (auto made = sign_with(*signature, signers); !made) return fail(std::move(made.error()));
  }
  return put_document(store, key, *text, signature, signers, "release");
}

hm_wire::ChannelPointer pointer_to(const hm_wire::Release& release, hm_wire::Channel channel) {
  std::uint64_t total_bytes = 0;
  // Counts each listed file, even when contents repeat: two files sharing one 100-byte content add
  // 200, though needed_by lists that blob once. The launcher and bootstrap are not included.
  for (const auto& file : release.files) total_bytes += file.size;
  return hm_wire::ChannelPointer{
      .schema = hm_wire::kSchema,
      .platform = release.platform,
      .channel = channel,
      .version = release.version,
      .published = release.published,
      .total_bytes = total_bytes,
      .bootstrap = release.bootstrap,
  };
}

Result<void> write_pointer(Store& store, const hm_wire::ChannelPointer& pointer,
                           const Signers& signers, std::optional<hm_wire::Timestamp> now) {
  // A pointer there that cannot be read is written over: this one mends it.
  if (auto before = read_pointer(store, pointer.channel, pointer.platform); before && *before) {
    // Equal or newer versions pass silently. An older one only brings a warning, and the write
    // still goes ahead.
    if (pointer.version < (*before)->version) {
      hm_core::log::warn(kTarget, "the {} channel pointed at {} and now points at the older {}",
                         hm_wire::to_string(pointer.channel), (*before)->version, pointer.version);
    }
  }
  const std::string key = pointer_key(pointer.channel, pointer.platform);
  const std::string text = pointer.to_json();
  if (auto parsed = hm_wire::ChannelPointer::from_json(text); !parsed || *parsed != pointer) {
    return fail(fmt::format("the {} pointer does not read back as the pointer it was made from",
                            hm_wire::to_string(pointer.channel)));
  }
  std::optional<hm_wire::SignatureFile> signature;
  if (!signers.empty()) {
    // Has to run before the new signature is stored, since it counts the serials found at the
    // origin.
    auto serial = next_serial(store, pointer.channel, pointer.platform);
    if (!serial) return fail(std::move(serial.error()));
    const auto from = now.value_or(hm_wire::Timestamp::now()).seconds();
    // Starts without signatures, unlike a manifest's: the serial is new each time, so no earlier
    // signature could cover this statement.
    signature =
        hm_wire::SignatureFile{.statement = {.document = key,
                                             .sha256 = hm_wire::Digest::of_bytes(text),
                                             .serial = *serial,
                                             .expires = hm_wire::Timestamp(from + signers.life)},
                               .signatures = {}};
    if (auto made = sign_with(*signature, signers); !made) return fail(std::move(made.error()));
  }
  return put_document(store, key, text, signature, signers, "pointer");
}

Result<void> refuse_unsigned_over_signed(const Store& store, hm_wire::Channel channel,
                                         hm_core::Platform platform, const Signers& signers) {
  if (!signers.empty()) return {};
  const std::string key = pointer_key(channel, platform);
  // Reads the raw text instead of calling read_pointer, so a pointer that no longer parses is
  // still checked for a signature.
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return {};
  // Existence alone decides: the signature isn't parsed, so even an unreadable one blocks an
  // unsigned write.
  auto signature = store.stat(signature_key(key, **text));
  if (!signature) return fail(std::move(signature.error()));
  if (*signature) {
    return fail(
        fmt::format("{} is signed, and publishing without --signing-key would leave every "
                    "launcher that trusts keys refusing the channel: give --signing-key",
                    store.name(key)));
  }
  return {};
}

std::vector<Needed> needed_by(const hm_wire::Release& release) {
  std::vector<Needed> needed;
  std::set<hm_wire::Digest> seen;
  auto blob = [&](const hm_wire::Digest& digest, std::uint64_t size) {
    // The insert reports true only for a digest not seen before, so contents shared by several
    // files, or with the launcher, yield one entry.
    if (seen.insert(digest).second) needed.push_back({blob_key(digest), {digest, size}});
  };
  for (const auto& file : release.files) blob(file.sha256, file.size);
  blob(release.launcher.sha256, release.launcher.size);
  blob(release.bootstrap.sha256, release.bootstrap.size);
  // Added directly because its digest is already in the set from the line above; going through the
  // helper would drop it, though it lives under a second key.
  needed.push_back(
      {download_key(release.bootstrap.name), {release.bootstrap.sha256, release.bootstrap.size}});
  std::ranges::sort(needed, {}, &Needed::key);
  return needed;
}

}  // namespace hm_publish
