// An origin's documents as the publishing tool reads and writes them through a store: channel
// pointers, release manifests, and the objects a release needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "signing.hpp"
#include "store.hpp"
#include "wire/manifest.hpp"
#include "wire/signature.hpp"
#include "wire/timestamp.hpp"

namespace hm_publish {

// The channel's pointer for `platform`, or nullopt when the origin has none. Fails naming the
// object over the request's or the document's error. The document's text goes to `text` when
// given.
hm_core::Result<std::optional<hm_wire::ChannelPointer>> read_pointer(const Store& store,
                                                                     hm_wire::Channel channel,
                                                                     hm_core::Platform platform,
                                                                     std::string* text = nullptr);

// The manifest of a release, or nullopt when the origin has none. Fails naming the object over
// the request's or the document's error, or when the document is another release's. The
// document's text goes to `text` when given.
hm_core::Result<std::optional<hm_wire::Release>> read_release(const Store& store,
                                                              hm_core::Platform platform,
                                                              const hm_core::Version& version,
                                                              std::string* text = nullptr);

// The keys a command signs with, and how long a pointer it signs may be taken.
struct Signers {
  // How long a signed pointer is taken when no --expires is given.
  static constexpr std::chrono::seconds kDefaultLife = std::chrono::days(30);

  std::vector<SigningKey> keys;  // none: the documents are written unsigned
  std::chrono::seconds life = kDefaultLife;

  bool empty() const { return keys.empty(); }
  // The keys' ids, joined by ", ".
  std::string ids() const;
  // Loads each private key; fails with the first that cannot be used.
  static hm_core::Result<Signers> load(std::span<const std::filesystem::path> paths,
                                       std::chrono::seconds life = kDefaultLife);
};

// The key of the signature of `text`, the document at `key`: "{key}.{its SHA-256}.sig".
std::string signature_key(std::string_view document_key, std::string_view text);

// The signature file at the signature address of `text`, the document at `key`, as it reads;
// nullopt when there is none, or what is there is no signature (a reason in `unreadable` when
// given).
hm_core::Result<std::optional<hm_wire::SignatureFile>> read_signature(
    const Store& store, const std::string& key, std::string_view text,
    std::string* unreadable = nullptr);

// Puts `file` at the signature address of `text`, the document at `key`; then reads it back and
// checks every one of `signers`' signatures in it.
hm_core::Result<void> write_signature(Store& store, const std::string& key, std::string_view text,
                                      const hm_wire::SignatureFile& file, const Signers& signers);

// `file` with each of `signers`' signatures of its statement added (one by the same key
// replaced).
hm_core::Result<void> sign_with(hm_wire::SignatureFile& file, const Signers& signers);

// The serial the next signed pointer of the channel takes: one above the highest that the
// signatures of its pointers at the origin give (the one there now among them, whatever key
// signed it), or 1 when there are none. Fails when the store cannot be asked, or when the
// highest is the last serial there is.
hm_core::Result<std::uint64_t> next_serial(const Store& store, hm_wire::Channel channel,
                                           hm_core::Platform platform);

// Writes the manifest, then reads it back: it must hold exactly the bytes written. With signers,
// the manifest's signature goes up first (keeping the signatures by other keys already there for
// these bytes) and is read back and checked, so that the manifest is never there without it.
hm_core::Result<void> write_release(Store& store, const hm_wire::Release& release,
                                    const Signers& signers = {});

// The pointer that points `channel` at `release`.
hm_wire::ChannelPointer pointer_to(const hm_wire::Release& release, hm_wire::Channel channel);

// Writes the pointer over the one there, then reads it back: it must hold exactly the bytes
// written. Warns when the channel moves back to an older version. With signers, the pointer's
// signature goes up first, with the next serial and an expiry `signers.life` after `now`: it is
// in place before the pointer moves, and the old pointer's stays beside the old bytes.
hm_core::Result<void> write_pointer(Store& store, const hm_wire::ChannelPointer& pointer,
                                    const Signers& signers = {},
                                    std::optional<hm_wire::Timestamp> now = std::nullopt);

// Fails when the channel's pointer is signed and no signing key is given: a pointer written
// without one would leave every launcher that trusts keys refusing the channel.
hm_core::Result<void> refuse_unsigned_over_signed(const Store& store, hm_wire::Channel channel,
                                                  hm_core::Platform platform,
                                                  const Signers& signers);

// Every object a player may fetch for `release`: the blob of each distinct file content, of the
// launcher and of the bootstrap archive, and the archive's download, in key order.
std::vector<Needed> needed_by(const hm_wire::Release& release);

}  // namespace hm_publish
