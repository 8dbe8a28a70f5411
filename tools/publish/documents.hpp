// An origin's documents as the publishing tool reads and writes them through a store: channel
// pointers, release manifests, and the objects a release needs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "signing.hpp"
#include "store.hpp"
#include "update/manifest.hpp"

namespace hm_publish {

// The channel's pointer for `platform`, or nullopt when the origin has none. Fails naming the
// object over the request's or the document's error.
hm_core::Result<std::optional<hm_update::ChannelPointer>> read_pointer(const Store& store,
                                                                       hm_update::Channel channel,
                                                                       hm_core::Platform platform);

// The manifest of a release, or nullopt when the origin has none. Fails naming the object over
// the request's or the document's error, or when the document is another release's.
hm_core::Result<std::optional<hm_update::Release>> read_release(const Store& store,
                                                                hm_core::Platform platform,
                                                                const hm_core::Version& version);

// The key of a document's signature: the document's key with ".sig" appended.
std::string signature_key(std::string_view document_key);

// Puts the signature of `text`, the document at `key`, beside it; then reads it back and checks
// it with the signing key's public key.
hm_core::Result<void> write_signature(Store& store, const std::string& key, std::string_view text,
                                      const SigningKey& signing);

// Writes the manifest, then reads it back: it must hold exactly the bytes written. With a signing
// key, the manifest's signature goes up first and is read back and checked, so that the manifest
// is never there without it.
hm_core::Result<void> write_release(Store& store, const hm_update::Release& release,
                                    const SigningKey* signing = nullptr);

// The pointer that points `channel` at `release`.
hm_update::ChannelPointer pointer_to(const hm_update::Release& release, hm_update::Channel channel);

// Writes the pointer over the one there, then reads it back: it must hold exactly the bytes
// written. Warns when the channel moves back to an older version. With a signing key, signs it as
// write_release does: the signature is in place before the pointer moves.
hm_core::Result<void> write_pointer(Store& store, const hm_update::ChannelPointer& pointer,
                                    const SigningKey* signing = nullptr);

// Fails when the channel's pointer is signed and no signing key is given: a pointer written
// without one would no longer match the signature beside it, and every launcher that trusts keys
// would refuse the channel.
hm_core::Result<void> refuse_unsigned_over_signed(const Store& store, hm_update::Channel channel,
                                                  hm_core::Platform platform,
                                                  const SigningKey* signing);

// Every object a player may fetch for `release`: the blob of each distinct file content, of the
// launcher and of the bootstrap archive, and the archive's download, in key order.
std::vector<Needed> needed_by(const hm_update::Release& release);

}  // namespace hm_publish
