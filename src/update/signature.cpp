/*
 * Decides whether a document carries a valid Ed25519 signature by one of a list of trusted public
 * keys. The signature arrives as a three-line text, which is parsed strictly into a key id and the
 * signature bytes. The id only selects which trusted keys to try; acceptance rests on the
 * cryptographic check of the document with such a key. Failures come back as results whose
 * messages are worded to follow the name of the document or its signature.
 */
#include "update/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/quoted.hpp"
#include "update/digest.hpp"
#include "update/hex.hpp"

namespace hm_update {
namespace {

// The line feed is part of the constant, so one prefix test covers the whole line: trailing text
// or a carriage return before the line feed makes it fail.
constexpr std::string_view kFirstLine = "hollowmere-signature: ed25519\n";
constexpr std::string_view kKeyField = "key: ";
constexpr std::string_view kSignatureField = "signature: ";
constexpr std::size_t kKeyIdDigits = 16;

// The hex digits of `bytes`, added to `out`.
void write_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  hex::write(bytes, out.data() + at);
}

// Takes the line that starts `text` (up to and with its line feed) off `text`; nullopt when no
// line feed ends it.
std::optional<std::string_view> take_line(std::string_view& text) {
  // With "a\nb" the result is "a" and `text` becomes "b". On failure `text` stays as it was. The
  // result points into the caller's characters and owns nothing.
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

PublicKey::PublicKey(const Bytes& bytes) : bytes_(bytes) {
  // The digest is taken over the raw key bytes, not their hex text, so `bytes_` must be set first.
  // The id is the first 16 digits of the digest's text.
  const Digest digest = Digest::of_bytes(std::span<const std::uint8_t>(bytes_));
  id_ = digest.to_string().substr(0, kKeyIdDigits);
}

hm_core::Result<PublicKey> PublicKey::parse(std::string_view text) {
  Bytes bytes{};
  if (!hex::read(text, bytes)) {
    return hm_core::fail(
        fmt::format("an Ed25519 public key is 64 lowercase hexadecimal digits, and {} is not one",
                    hm_core::quoted(text)));
  }
  return PublicKey(bytes);
}

std::string PublicKey::to_string() const {
  std::string text;
  write_hex(bytes_, text);
  return text;
}

// False means either a mismatch or a failure inside OpenSSL; the caller cannot tell them apart.
bool PublicKey::verifies(std::string_view message,
                         std::span<const std::uint8_t, 64> signature) const {
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size()));
  if (!key) return false;
  const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  if (!context) return false;
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one
  // call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The comparison with 1 matters: OpenSSL returns 0 for a mismatch and may return a negative
  // value for other errors, which would count as true in a plain test.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

hm_core::Result<Signature> Signature::parse(std::string_view text) {
  std::string_view rest = text;
  if (!rest.starts_with(kFirstLine)) {
    return hm_core::fail(fmt::format("its first line is not {}",
                                     hm_core::quoted(kFirstLine.substr(0, kFirstLine.size() - 1))));
  }
  rest.remove_prefix(kFirstLine.size());

  Signature signature;
  const auto key = take_line(rest);
  std::array<std::uint8_t, kKeyIdDigits / 2> id{};
  // The decoded `id` is used only to validate the digits. The text form is what gets kept, because
  // Trust::check compares ids as strings.
  if (!key || !key->starts_with(kKeyField) || !hex::read(key->substr(kKeyField.size()), id)) {
    return hm_core::fail("its second line is not \"key: \" and a key id of 16 hexadecimal digits");
  }
  signature.key_id = std::string(key->substr(kKeyField.size()));

  const auto bytes = take_line(rest);
  if (!bytes || !bytes->starts_with(kSignatureField) ||
      !hex::read(bytes->substr(kSignatureField.size()), signature.bytes)) {
    return hm_core::fail(
        "its third line is not \"signature: \" and a signature of 128 hexadecimal digits");
  }
  // Even one extra blank line is refused, so the third line feed must be the last character.
  if (!rest.empty()) return hm_core::fail("something follows its third line");
  return signature;
}

// Writes the layout that parse reads, including the final line feed it requires. `key_id` is
// copied unchecked.
std::string Signature::to_text() const {
  std::string text(kFirstLine);
  text += kKeyField;
  text += key_id;
  text += '\n';
  text += kSignatureField;
  write_hex(bytes, text);
  text += '\n';
  return text;
}

// The first malformed key fails the whole list. An empty list is accepted, and check then refuses
// every document.
hm_core::Result<Trust> Trust::parse(std::span<const std::string_view> texts) {
  std::vector<PublicKey> keys;
  for (const std::string_view text : texts) {
    auto key = PublicKey::parse(text);
    if (!key) return std::unexpected(std::move(key.error()));
    keys.push_back(std::move(*key));
  }
  return Trust(std::move(keys));
}

std::string Trust::ids() const {
  std::string text;
  for (const auto& key : keys_) {
    if (!text.empty()) text += ", ";
    text += key.id();
  }
  return text;
}

// `name` serves only the messages; the signature covers `document` alone.
hm_core::Result<void> Trust::check(std::string_view name, std::string_view document,
                                   const std::optional<std::string>& signature_text) const {
  if (!signature_text) {
    return hm_core::fail(fmt::format("{} is not signed: {}.sig is not there", name, name));
  }
  auto signature = Signature::parse(*signature_text);
  if (!signature) {
    return hm_core::fail(
        std::move(signature.error()).context(fmt::format("{}.sig is not a signature", name)));
  }
  bool known = false;
  for (const auto& key : keys_) {
    // An id is a shortened digest, so it need not be unique. A key that matches the id but fails
    // to verify does not end the search.
    if (key.id() != signature->key_id) continue;
    known = true;
    if (key.verifies(document, signature->bytes)) return {};
  }
  // Separates a document that fails under a trusted key from one signed by a key that is not in
  // the list.
  if (known) {
    return hm_core::fail(
        fmt::format("{} does not match its signature by key {}", name, signature->key_id));
  }
  return hm_core::fail(
      fmt::format("{} is signed by key {}, which is not among the trusted keys ({})", name,
                  signature->key_id, ids()));
}

}  // namespace hm_update
