// Reading and writing an origin's documents through a store.
#include "documents.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/log.hpp"

namespace hm_publish {
namespace {

using hm_core::fail;
using hm_core::Result;

constexpr std::string_view kTarget = "hm_publish";

}  // namespace

// Tells three outcomes apart: an error when the store or the text fails, an empty optional when
// nothing is stored at the key, and the pointer otherwise. Callers have to test both layers before
// using the value.
Result<std::optional<hm_update::ChannelPointer>> read_pointer(const Store& store,
                                                              hm_update::Channel channel,
                                                              hm_core::Platform platform) {
  const std::string key = pointer_key(channel, platform);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<hm_update::ChannelPointer>();
  auto pointer = hm_update::ChannelPointer::from_json(**text);
  if (!pointer) return fail(std::move(pointer.error()).context(store.name(key)));
  // The document has to agree with the key it was found under. A test pointer copied to the stable
  // key parses well, but is refused here instead of being taken for the stable one.
  if (pointer->channel != channel || pointer->platform != platform) {
    return fail(fmt::format("{} is the {} pointer for {}", store.name(key),
                            hm_update::to_string(pointer->channel),
                            hm_core::to_string(pointer->platform)));
  }
  return std::optional(std::move(*pointer));
}

Result<std::optional<hm_update::Release>> read_release(const Store& store,
                                                       hm_core::Platform platform,
                                                       const hm_core::Version& version) {
  const std::string key = manifest_key(platform, version);
  auto text = store.read(key);
  if (!text) return fail(std::move(text.error()));
  if (!*text) return std::optional<hm_update::Release>();
  auto release = hm_update::Release::from_json(**text);
  if (!release) return fail(std::move(release.error()).context(store.name(key)));
  if (release->platform != platform || release->version != version) {
    return fail(fmt::format("{} is the {} release {}", store.name(key),
                            hm_core::to_string(release->platform), release->version));
  }
  return std::optional(std::move(*release));
}

std::string signature_key(std::string_view document_key) {
  return std::string(document_key) + ".sig";
}

// Signs the exact bytes of `text`, stores the signature under the document's key with ".sig"
// added, then reads it back and checks it against the public half of the same key. A signature
// damaged on its way into the store thus fails here, before put_document writes the document it
// belongs to.
Result<void> write_signature(Store& store, const std::string& key, std::string_view text,
                             const SigningKey& signing) {
  auto signature = signing.sign(text);
  if (!signature) return fail(std::move(signature.error()).context(store.name(key)));
  const std::string sig = signature_key(key);
  if (auto put = store.put_text(sig, signature->to_text()); !put) return put;
  auto back = store.read(sig);
  if (!back) return fail(std::move(back.error()).context("reading back"));
  const hm_update::Trust trust(std::vector{signing.public_key()});
  if (auto checked = trust.check(store.name(key), text, *back); !checked) {
    return fail(std::move(checked.error()).context("reading back"));
  }
  return {};
}

namespace {

// Puts `text` at `key`, signed first when there is a key, and reads it back: the store must hold
// exactly those bytes, since the signature covers them and not what they mean.
Result<void> put_document(Store& store, const std::string& key, const std::string& text,
                          const SigningKey* signing, std::string_view what) {
  // A null key means an unsigned document. With a key, a failed signature returns before the
  // document at `key` has been touched.
  if (signing != nullptr) {
    if (auto signed_ = write_signature(store, key, text, *signing); !signed_) return signed_;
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

// The JSON is parsed again and compared with the release before the store is written to, so a
// field lost in writing or reading stops the publish with the origin unchanged. The key comes from
// the release itself, which is what read_release later checks against.
Result<void> write_release(Store& store, const hm_update::Release& release,
                           const SigningKey* signing) {
  auto text = release.to_json();
  if (!text) return fail(std::move(text.error()));
  // Nothing goes up that would not read back as what it was written from.
  if (auto parsed = hm_update::Release::from_json(*text); !parsed || *parsed != release) {
    return fail(fmt::format("the manifest of {} does not read back as the release it was made from",
                            release.version));
  }
  return put_document(store, manifest_key(release.platform, release.version), *text, signing,
                      "release");
}

// Derives the pointer from a release, without writing it. `total_bytes` adds up the listed files
// alone, leaving out the launcher and the bootstrap archive: files of 100 and 250 bytes give 350.
// Two files with the same content both count, unlike in needed_by.
hm_update::ChannelPointer pointer_to(const hm_update::Release& release,
                                     hm_update::Channel channel) {
  std::uint64_t total_bytes = 0;
  for (const auto& file : release.files) total_bytes += file.size;
  return hm_update::ChannelPointer{
      .schema = hm_update::kSchema,
      .platform = release.platform,
      .channel = channel,
      .version = release.version,
      .published = release.published,
      .total_bytes = total_bytes,
      .bootstrap = release.bootstrap,
  };
}

// Replaces the channel's pointer. An older version is allowed, so that a channel can be moved
// back, and only logs a warning. Signing state is not looked at here: a caller without a key has
// to call refuse_unsigned_over_signed first.
Result<void> write_pointer(Store& store, const hm_update::ChannelPointer& pointer,
                           const SigningKey* signing) {
  // A pointer there that cannot be read is written over: this one mends it.
  if (auto before = read_pointer(store, pointer.channel, pointer.platform); before && *before) {
    if (pointer.version < (*before)->version) {
      hm_core::log::warn(kTarget, "the {} channel pointed at {} and now points at the older {}",
                         hm_update::to_string(pointer.channel), (*before)->version,
                         pointer.version);
    }
  }
  const std::string key = pointer_key(pointer.channel, pointer.platform);
  const std::string text = pointer.to_json();
  if (auto parsed = hm_update::ChannelPointer::from_json(text); !parsed || *parsed != pointer) {
    return fail(fmt::format("the {} pointer does not read back as the pointer it was made from",
                            hm_update::to_string(pointer.channel)));
  }
  return put_document(store, key, text, signing, "pointer");
}

// Takes the presence of the pointer's ".sig" object as the sign of a signed channel, without
// reading it. With a key there is nothing to refuse, and the store is not asked.
Result<void> refuse_unsigned_over_signed(const Store& store, hm_update::Channel channel,
                                         hm_core::Platform platform, const SigningKey* signing) {
  if (signing != nullptr) return {};
  const std::string key = pointer_key(channel, platform);
  auto signature = store.stat(signature_key(key));
  // A store that cannot answer is a failure: taking it for "unsigned" could let an unsigned
  // pointer be written beside an old signature.
  if (!signature) return fail(std::move(signature.error()));
  if (*signature) {
    return fail(
        fmt::format("{} is signed, and publishing without --signing-key would leave it with a "
                    "signature that no longer matches: give --signing-key",
                    store.name(key)));
  }
  return {};
}

// Lists the objects a release needs, each with its digest and size. Files with equal content share
// one blob: two files with the same digest, a launcher and an archive with digests of their own
// make three blobs, and the download makes four entries.
std::vector<Needed> needed_by(const hm_update::Release& release) {
  std::vector<Needed> needed;
  std::set<hm_update::Digest> seen;
  auto blob = [&](const hm_update::Digest& digest, std::uint64_t size) {
    if (seen.insert(digest).second) needed.push_back({blob_key(digest), {digest, size}});
  };
  for (const auto& file : release.files) blob(file.sha256, file.size);
  blob(release.launcher.sha256, release.launcher.size);
  blob(release.bootstrap.sha256, release.bootstrap.size);
  // The archive is stored twice, as a blob and under its download name. This entry goes past the
  // `blob` helper, which would use the blob's key and drop it as a digest already seen.
  needed.push_back(
      {download_key(release.bootstrap.name), {release.bootstrap.sha256, release.bootstrap.size}});
  // Sorting by key makes the order independent of the order of files in the manifest.
  std::ranges::sort(needed, {}, &Needed::key);
  return needed;
}

}  // namespace hm_publish
