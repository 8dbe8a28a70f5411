// Sections: keys, the signature file's text (writing, then the strict reader), and the trust
// check.
#include "wire/signature.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/quoted.hpp"
#include "wire/hex.hpp"

namespace hm_wire {
namespace {

// Also the first line of the message that is signed, as Statement::to_text begins with it:
// changing it would make existing signatures fail to verify.
constexpr std::string_view kFirstLine = "hollowmere-signature: 2";
// Each field name includes its colon and space, so the writer appends the value directly and the
// reader cuts the name off by its length.
constexpr std::string_view kDocumentField = "document: ";
constexpr std::string_view kDigestField = "sha256: ";
constexpr std::string_view kSerialField = "serial: ";
constexpr std::string_view kExpiresField = "expires: ";
constexpr std::string_view kSignatureField = "ed25519: ";
constexpr std::size_t kKeyIdDigits = 16;
// More than any rotation needs, and few enough that a hostile origin's file of signatures costs
// a launcher nothing to read.
constexpr std::size_t kMostSignatures = 16;

// The hex digits of `bytes`, added to `out`.
void write_hex(std::span<const std::uint8_t> bytes, std::string& out) {
  // The room is made first, two digits for each byte, and hex::write then fills it in place: 32
  // bytes add 64 characters after whatever `out` already held.
  const std::size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  hex::write(bytes, out.data() + at);
}

// Lets unique_ptr release the OpenSSL key on every way out of PublicKey::verifies.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A document's path as a statement names it: "/"-separated names of letters, digits, ".", "_"
// and "-", none empty, "." or "..".
bool is_document_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  // `<=` gives a trailing slash one more round. For "a/" the second round starts at 2, the size,
  // finds an empty name and refuses the path; for "ab" `start` becomes 3 and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
      // Spaces and line feeds are not plain, so a path cannot spill out of its own line in the
      // statement.
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
      if (!plain) return false;
    }
    start = end + 1;
  }
  return true;
}

// A serial's text: 1 to kLastSerial in decimal, without leading zeros.
std::optional<std::uint64_t> read_serial(std::string_view text) {
  // Refusing a leading "0" covers both zero itself and padded numbers such as "007".
  if (text.empty() || text.front() == '0') return std::nullopt;
  std::uint64_t serial = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), serial);
  // from_chars stops at the first character that is no digit, so "12x" is caught only by comparing
  // `end`. A number too large for 64 bits comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (serial > Statement::kLastSerial) return std::nullopt;
  return serial;
}

// An expiry's text: RFC 3339 in UTC, whole seconds, "T" and "Z" capital; exactly what
// Timestamp writes for a whole second.
std::optional<Timestamp> read_expiry(std::string_view text) {
  auto time = Timestamp::parse(text);
  // The time must print back to the same text, because Trust::check verifies a message rebuilt
  // from the parsed values, not the text as received.
  if (!time || time->nanoseconds() != 0 || time->to_string() != text) return std::nullopt;
  return *time;
}

// The text's lines, each without its line feed; nullopt when the last does not end in one.
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. Empty text gives an empty list, not
  // nullopt.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

PublicKey::PublicKey(const Bytes& bytes) : bytes_(bytes) {
  // The id is the start of the SHA-256 of the raw key: 16 digits, so 8 bytes. It only picks out a
  // key; verifying uses the whole key.
  const Digest digest = Digest::of_bytes(std::span<const std::uint8_t>(bytes_));
  id_ = digest.to_string().substr(0, kKeyIdDigits);
}

// Only the spelling is checked here; the bytes first reach OpenSSL in verifies.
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

// Returns false both for a signature that does not match and for a failure inside OpenSSL, so
// callers cannot tell the two apart.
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
  // Compared with 1 because OpenSSL reports a mismatch as 0 and may report other errors as
  // negative values, which would count as true by themselves.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// ---------------------------------------------------------------------------------------------
// The signature file's text

bool Statement::is_pointer(std::string_view document) { return hm_wire::is_pointer(document); }

// This is the exact message a signature covers, so the order of lines, the spacing and the final
// line feed are all part of what is signed. A pointer's statement has five lines, with serial and
// expiry; any other has three.
std::string Statement::to_text() const {
  std::string text(kFirstLine);
  text += '\n';
  text += kDocumentField;
  text += document;
  text += '\n';
  text += kDigestField;
  text += sha256.to_string();
  text += '\n';
  if (serial) text += fmt::format("{}{}\n", kSerialField, *serial);
  if (expires) text += fmt::format("{}{}\n", kExpiresField, expires->to_string());
  return text;
}

// The signatures follow the statement and are not part of the signed message, so adding one leaves
// the others valid.
std::string SignatureFile::to_text() const {
  std::string text = statement.to_text();
  for (const auto& signature : signatures) {
    text += kSignatureField;
    text += signature.key_id;
    text += ' ';
    write_hex(signature.bytes, text);
    text += '\n';
  }
  return text;
}

// A signature by a key already present replaces the old one in place. That keeps one line per key,
// which parse insists on.
void SignatureFile::add(Signature signature) {
  const auto same = std::ranges::find(signatures, signature.key_id, &Signature::key_id);
  if (same != signatures.end()) {
    *same = std::move(signature);
  } else {
    signatures.push_back(std::move(signature));
  }
}

// Reads the lines in one fixed order with `at` as the cursor, and fails at the first that does not
// fit. Each value has a single accepted spelling, so to_text on the parsed statement gives back
// the text that was signed.
hm_core::Result<SignatureFile> SignatureFile::parse(std::string_view text) {
  using hm_core::fail;
  const auto lines = lines_of(text);
  if (!lines) return fail("its last line does not end in a line feed");
  std::size_t at = 0;
  // The next line when it starts with `field`, without it.
  auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    // The cursor moves only on a match, so after a failure `at` still points to the offending
    // line.
    if (at >= lines->size() || !(*lines)[at].starts_with(name)) return std::nullopt;
    return (*lines)[at++].substr(name.size());
  };
  // `at` counts from zero, while messages count lines from one.
  const auto line_number = [&] { return at + 1; };
  // Empty text has no lines and is refused here, before the first line is looked at.
  if (lines->empty() || (*lines)[0] != kFirstLine) {
    return fail(fmt::format("its first line is not {}", hm_core::quoted(kFirstLine)));
  }
  ++at;
  // The digest is a filler until the third line has been read; a failure before that returns no
  // file.
  SignatureFile file{.statement = {.document = {}, .sha256 = Digest(Digest::Bytes{})},
                     .signatures = {}};
  Statement& statement = file.statement;
  const auto document = field(kDocumentField);
  if (!document || !is_document_path(*document)) {
    return fail(
        "its second line is not \"document: \" and the path of the document it signs, like "
        "channel/stable/macos-arm64.json");
  }
  statement.document = std::string(*document);
  const auto digest = field(kDigestField);
  Digest::Bytes bytes{};
  if (!digest || !hex::read(*digest, bytes)) {
    return fail(
        "its third line is not \"sha256: \" and the document's SHA-256 in 64 lowercase "
        "hexadecimal digits");
  }
  statement.sha256 = Digest(bytes);
  // The document's path decides the shape: a pointer must have both serial and expiry, while for
  // other documents the signatures start at the fourth line.
  if (Statement::is_pointer(statement.document)) {
    const auto serial = field(kSerialField);
    // A missing line and an unreadable value both leave `serial` empty, so the one check below
    // covers both. The expiry works the same way.
    if (serial) statement.serial = read_serial(*serial);
    if (!statement.serial) {
      return fail(fmt::format(
          "its fourth line is not \"serial: \" and a serial from 1 to {} without leading zeros, "
          "which a pointer's signature has",
          Statement::kLastSerial));
    }
    const auto expires = field(kExpiresField);
    if (expires) statement.expires = read_expiry(*expires);
    if (!statement.expires) {
      return fail(
          "its fifth line is not \"expires: \" and a time in UTC in whole seconds, like "
          "2027-02-02T10:00:00Z, which a pointer's signature has");
    }
  }
  // Guarantees at least one signature in each file that parses, so Trust::check never meets an
  // empty list.
  if (at == lines->size()) return fail("it holds no \"ed25519: \" line, so no signature");
  while (at < lines->size()) {
    // Taken before field() moves the cursor, so that messages name the line being read.
    const std::size_t number = line_number();
    if (file.signatures.size() == kMostSignatures) {
      return fail(fmt::format("line {} is one signature more than the {} a file may hold", number,
                              kMostSignatures));
    }
    // Tested before the general check only to give a clearer message; such a line would fail there
    // as well.
    if (const std::string_view line = (*lines)[at];
        line.starts_with(kSerialField) || line.starts_with(kExpiresField)) {
      return fail(fmt::format("line {} gives a {}, which only a pointer's signature has", number,
                              line.starts_with(kSerialField) ? "serial" : "time of expiry"));
    }
    const auto rest = field(kSignatureField);
    Signature signature;
    // `id` only proves that the key id is hexadecimal; the bytes are dropped and the text is kept.
    std::array<std::uint8_t, kKeyIdDigits / 2> id{};
    // The length is tested first, which keeps the index and both substr calls in range: 16 digits,
    // a space and 128 digits make 145 characters.
    if (!rest || rest->size() != kKeyIdDigits + 1 + 2 * Signature::kSize ||
        (*rest)[kKeyIdDigits] != ' ' || !hex::read(rest->substr(0, kKeyIdDigits), id) ||
        !hex::read(rest->substr(kKeyIdDigits + 1), signature.bytes)) {
      return fail(fmt::format(
          "line {} is not \"ed25519: \", a key id of 16 hexadecimal digits, a space and a "
          "signature of 128 hexadecimal digits",
          number));
    }
    signature.key_id = std::string(rest->substr(0, kKeyIdDigits));
    if (std::ranges::find(file.signatures, signature.key_id, &Signature::key_id) !=
        file.signatures.end()) {
      return fail(fmt::format("line {} is a second signature by key {}", number, signature.key_id));
    }
    file.signatures.push_back(std::move(signature));
  }
  return file;
}

// ---------------------------------------------------------------------------------------------
// Trust

hm_core::Result<Trust> Trust::parse(std::span<const std::string_view> texts) {
  // One bad key fails the whole list. An empty list parses, but a Trust without keys vouches for
  // nothing.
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

// `path` is what the statement must name; `shown` goes into the messages and the signature's key.
// The checks run from cheap to costly: the file is there, it parses, it names this path and these
// bytes, and a trusted key signed it. Serial and expiry are not judged here but handed back in the
// statement.
std::expected<Vouched, Refusal> Trust::check(std::string_view path, std::string_view shown,
                                             std::string_view document,
                                             const std::optional<std::string>& text) const {
  const Digest digest = Digest::of_bytes(document);
  const std::string sig = signature_key(shown, digest);
  // `ask_again` is set for a missing signature and for one made for another path or other bytes;
  // unreadable text and key failures leave it false.
  const auto refuse = [](hm_core::Error error, bool ask_again = false) {
    return std::unexpected(Refusal{std::move(error), ask_again});
  };
  if (!text) {
    return refuse(hm_core::Error(fmt::format("{} is not signed: {} is not there", shown, sig)),
                  true);
  }
  auto file = SignatureFile::parse(*text);
  if (!file) {
    return refuse(std::move(file.error()).context(fmt::format("{} is not a signature", sig)));
  }
  const Statement& statement = file->statement;
  if (statement.document != path) {
    return refuse(hm_core::Error(fmt::format("{} is the signature of {}, not of {}", sig,
                                             statement.document, shown)),
                  true);
  }
  // This ties the document to the signature, since the signed message holds only its digest and
  // not its bytes.
  if (statement.sha256 != digest) {
    return refuse(
        hm_core::Error(fmt::format("{} is the signature of other bytes than {} holds", sig, shown)),
        true);
  }
  const std::string message = statement.to_text();
  std::optional<std::string> failed;  // the first trusted key whose signature does not hold
  for (const auto& signature : file->signatures) {
    const auto key = std::ranges::find(keys_, signature.key_id, &PublicKey::id);
    // Signatures by unknown keys are passed over, so a file signed by an old and a new key
    // satisfies a holder of either.
    if (key == keys_.end()) continue;
    // One valid signature by a trusted key is enough. If the first trusted signature fails and a
    // later one holds, the document is still vouched for, by the later key.
    if (key->verifies(message, signature.bytes)) return Vouched{statement, signature.key_id};
    if (!failed) failed = signature.key_id;
  }
  // A trusted key's failed signature is reported ahead of any unknown signers.
  if (failed) {
    return refuse(
        hm_core::Error(fmt::format("{} does not match its signature by key {}", shown, *failed)));
  }
  // From here on no signer is trusted; the two messages differ only in naming one key or several.
  if (file->signatures.size() == 1) {
    return refuse(hm_core::Error(
        fmt::format("{} is signed by key {}, which is not among the trusted keys ({})", shown,
                    file->signatures[0].key_id, ids())));
  }
  std::string signers;
  for (const auto& signature : file->signatures) {
    if (!signers.empty()) signers += ", ";
    signers += signature.key_id;
  }
  return refuse(hm_core::Error(
      fmt::format("{} is signed by keys {}, none of which is among the trusted keys ({})", shown,
                  signers, ids())));
}

}  // namespace hm_wire
