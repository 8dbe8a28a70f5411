// Signed documents: the Ed25519 keys a maker signs channel pointers and release manifests with,
// the signature file published beside each document, and the set of keys a launcher trusts.
//
// A signature file sits at the document's address with ".sig" appended and covers the document's
// exact bytes. It is three lines of text, each ending in a line feed:
//
//   hollowmere-signature: ed25519
//   key: {16 hex digits: the key id}
//   signature: {128 hex digits: the 64-byte Ed25519 signature}
//
// A key id is the first 8 bytes of the SHA-256 of the 32-byte public key, in lowercase hex. A
// public key's text is its 32 bytes as 64 lowercase hexadecimal digits. The blobs, the launcher
// and the bootstrap archive are not signed one by one: the signed manifest names each by digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hm_update {

class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit PublicKey(const Bytes& bytes);

  // Exactly 64 characters 0-9 or a-f; fails with "an Ed25519 public key is 64 lowercase
  // hexadecimal digits, and {} is not one".
  static hm_core::Result<PublicKey> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  // The 64 hexadecimal digits.
  std::string to_string() const;
  // The key id: the first 8 bytes of the key's SHA-256, as 16 hexadecimal digits.
  const std::string& id() const { return id_; }

  // Whether `signature` is this key's Ed25519 signature of exactly `message`.
  bool verifies(std::string_view message, std::span<const std::uint8_t, 64> signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.bytes_ == b.bytes_; }

 private:
  Bytes bytes_;
  std::string id_;
};

struct Signature {
  static constexpr std::size_t kSize = 64;

  std::string key_id;  // 16 lowercase hexadecimal digits
  std::array<std::uint8_t, kSize> bytes{};

  // The text of a signature file, exactly as `to_text` writes it. Fails with a message saying
  // which line is not what it must be.
  static hm_core::Result<Signature> parse(std::string_view text);
  // The three lines of the file.
  std::string to_text() const;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// The keys a launcher trusts. Empty means documents are taken as they come and no signature is
// ever asked for; with keys, every document must carry a signature by one of them.
class Trust {
 public:
  Trust() = default;
  explicit Trust(std::vector<PublicKey> keys) : keys_(std::move(keys)) {}
  // The keys' texts, each parsed; fails naming the first that is not a key.
  static hm_core::Result<Trust> parse(std::span<const std::string_view> texts);

  bool empty() const { return keys_.empty(); }
  const std::vector<PublicKey>& keys() const { return keys_; }
  // The key ids, joined by ", ".
  std::string ids() const;

  // Checks that `signature`, the text of `name`'s signature file (nullopt when there is none),
  // signs exactly `document` with a trusted key. Fails with "{name} is not signed: {name}.sig is
  // not there", "{name}.sig is not a signature" over the reason, "{name} is signed by key {id},
  // which is not among the trusted keys ({ids})", or "{name} does not match its signature by key
  // {id}".
  hm_core::Result<void> check(std::string_view name, std::string_view document,
                              const std::optional<std::string>& signature) const;

 private:
  std::vector<PublicKey> keys_;
};

}  // namespace hm_update
