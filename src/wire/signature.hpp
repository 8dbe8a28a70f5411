// Signed documents: the Ed25519 keys a maker signs channel pointers and release manifests with,
// the signature file published beside each document, and the set of keys a launcher trusts.
//
// A signature file sits beside its document, named by the SHA-256 of the document's exact bytes
// ({path}.{64 hex digits}.sig, `signature_key`), so it is written before the document and never
// stands beside other bytes. It is ASCII text, every line ending in a line feed, in exactly this
// order:
//
//   hollowmere-signature: 2
//   document: channel/stable/macos-arm64.json       the document's path at the origin
//   sha256: {64 hex digits: the document's SHA-256}
//   serial: {1 to 2^63-1, no leading zeros}         pointers only: grows with every pointer
//   expires: {RFC 3339 in UTC, 2027-02-02T10:00:00Z} pointers only
//   ed25519: {16 hex digits: key id} {128 hex digits: signature}    1 to 16, ids distinct
//
// The lines before the first "ed25519:" line are the statement, and each "ed25519:" line is an
// Ed25519 signature of exactly the statement's bytes, its final line feed included. A manifest's
// statement has no serial and no expires lines; a pointer's (a document under "channel/") has
// both. A key id is the first 8 bytes of the SHA-256 of the 32-byte public key, in lowercase hex;
// a public key's text is its 32 bytes as 64 lowercase hexadecimal digits. The blobs, the launcher
// and the bootstrap archive are not signed one by one: the signed manifest names each by digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "wire/digest.hpp"
#include "wire/origin_keys.hpp"  // signature_key: where a signature sits
#include "wire/timestamp.hpp"

namespace hm_wire {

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

// One detached Ed25519 signature and the id of the key that made it.
struct Signature {
  static constexpr std::size_t kSize = 64;

  std::string key_id;  // 16 lowercase hexadecimal digits
  std::array<std::uint8_t, kSize> bytes{};

  friend bool operator==(const Signature&, const Signature&) = default;
};

// What a signature file says of its document: which document, which bytes, and for a pointer
// its place in the channel's order and how long it may be taken.
struct Statement {
  // The largest serial: every serial fits a signed 64-bit integer.
  static constexpr std::uint64_t kLastSerial = 9'223'372'036'854'775'807ULL;

  std::string document;  // the document's path at the origin, without a leading "/"
  Digest sha256;
  std::optional<std::uint64_t> serial;  // pointers only
  std::optional<Timestamp> expires;     // pointers only, whole seconds

  // Whether `document` is a channel pointer's path, whose statement carries a serial and an
  // expiry.
  static bool is_pointer(std::string_view document);

  // The statement's lines, as they are signed.
  std::string to_text() const;

  friend bool operator==(const Statement&, const Statement&) = default;
};

// A signature file: the statement and every signature of it.
struct SignatureFile {
  Statement statement;
  std::vector<Signature> signatures;

  // Exactly the text to_text writes. Fails with what is wrong and on which line: any other line,
  // order, repeated key id, case or white space, a missing final line feed, a pointer's statement
  // without its serial or expiry or a manifest's with them.
  static hm_core::Result<SignatureFile> parse(std::string_view text);
  std::string to_text() const;

  // Puts `signature` among the signatures, in place of one by the same key.
  void add(Signature signature);
};

// Why a document is not taken, and whether reading the document and its signature once more may
// mend it: a signature missing or made for other bytes may be a publish half way through, or a
// cache that holds one of the two for longer than the other.
struct Refusal {
  hm_core::Error error;
  bool ask_again = false;
};

// What a trusted key vouched for: the statement, and the first trusted key whose signature of it
// holds.
struct Vouched {
  Statement statement;
  std::string key_id;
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

  // Checks `signature`, the text found at the signature address of `document` (nullopt when
  // there was nothing there), where `path` is the document's path at the origin and `shown` the
  // document's name in messages (the signature's name is `shown` with ".{digest}.sig" appended).
  // Passes when the file is a signature of `path` over exactly these bytes and a trusted key's
  // signature of its statement holds. Refuses with "{shown} is not signed: {sig} is not there",
  // "{sig} is not a signature" over the reason, "{sig} is the signature of {other}, not of
  // {shown}", "{sig} is the signature of other bytes than {shown} holds", "{shown} is signed by
  // key {id}, which is not among the trusted keys ({ids})" (or "by keys {ids}, none of which is
  // among ..."), or "{shown} does not match its signature by key {id}". Expiry and serial are
  // the caller's to judge.
  std::expected<Vouched, Refusal> check(std::string_view path, std::string_view shown,
                                        std::string_view document,
                                        const std::optional<std::string>& signature) const;

 private:
  std::vector<PublicKey> keys_;
};

}  // namespace hm_wire
