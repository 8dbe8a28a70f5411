/*
 * Pins down the signature format and the checks built on it by running real Ed25519 keys through
 * parsing, writing and trust decisions. Fresh TestKey objects sign statements made by the support
 * helpers, and the resulting text goes through SignatureFile::parse or Trust::check, where results
 * and error messages are compared word for word. Malformed files are derived from one well-formed
 * pointer signature, so a case differs from a good file by a known edit. The trust cases then vary
 * who signed and what was signed, and also check whether a refusal asks for another read.
 */
#include "wire/signature.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_key.hpp"
#include "wire/digest.hpp"

namespace hm_wire {
namespace {

// RFC 8032, section 7.1, test 1: the public key, and its signature of the empty message.
constexpr std::string_view kRfcKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// Turns 128 hexadecimal digits into 64 bytes, taking the pair at 2 * i for byte i: the leading
// "e5" becomes 229. A text too short for the last pair makes substr or stoi throw, which fails the
// test instead of leaving zero bytes behind.
std::array<std::uint8_t, 64> bytes_of(std::string_view hex) {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}

using hm_testing::signed_text;
using hm_testing::statement_of;
using hm_testing::TestKey;

// Uses a published test vector, so the key text, the id and the verification are held against
// values that were not produced by the code under test.
TEST(PublicKey, ReadsItsTextAndIsNamedByItsDigest) {
  const auto key = PublicKey::parse(kRfcKey);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->to_string(), kRfcKey);
  // The first two digits, "d7", are the first byte: the text is read from the left with the high
  // digit first.
  EXPECT_EQ(key->bytes()[0], 0xd7);
  // The first 8 bytes of SHA-256 over the 32 key bytes (worked out apart from this code).
  EXPECT_EQ(key->id(), "21fe31dfa154a261");
  EXPECT_TRUE(key->verifies("", bytes_of(kRfcEmptySignature)));
  // The same signature must fail for another message, which shows that the message takes part in
  // the check.
  EXPECT_FALSE(key->verifies("x", bytes_of(kRfcEmptySignature)));

  // Names the same 32 bytes, with only the case of the first digit changed. It must still be
  // refused, since a key has exactly one text.
  const std::string upper = "D" + std::string(kRfcKey.substr(1));
  // These are 63 digits, 65 digits, 64 characters with one upper-case letter, and nothing at all.
  for (const std::string& text :
       {std::string(kRfcKey.substr(1)), std::string(kRfcKey) + "0", upper, std::string()}) {
    const auto refused = PublicKey::parse(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(),
              "an Ed25519 public key is 64 lowercase hexadecimal digits, and \"" + text +
                  "\" is not one");
  }
}

// The "channel/" prefix is what makes a document a pointer, so statements for this path need a
// serial and an expiry. The manifest path below lies outside it and must have neither.
constexpr std::string_view kPointerPath = "channel/stable/macos-arm64.json";
constexpr std::string_view kManifestPath = "release/macos-arm64/2026.09.18.1.json";

TEST(SignatureFile, TextRoundTripsInExactlyOneForm) {
  const TestKey first;
  const TestKey second;
  // The final line feed belongs to the document and so to its digest; dropping it would give
  // another SHA-256 and another signature address.
  const std::string pointer = "{\"schema\": 1}\n";
  const Statement statement = statement_of(kPointerPath, pointer, 17, "2027-02-02T10:00:00Z");
  const std::string text = signed_text(statement, {&first, &second});
  const std::string digest = Digest::of_bytes(pointer).to_string();
  // The statement is spelled out in full because these are the bytes that get signed. A changed
  // space, line order or line end would make existing signatures fail to verify.
  EXPECT_EQ(statement.to_text(),
            "hollowmere-signature: 2\n"
            "document: channel/stable/macos-arm64.json\n"
            "sha256: " +
                digest +
                "\n"
                "serial: 17\n"
                "expires: 2027-02-02T10:00:00Z\n");
  // The signature lines follow the statement directly, in the order the keys were passed.
  EXPECT_TRUE(text.starts_with(statement.to_text() + "ed25519: " + first.public_key().id() + " "));
  const auto parsed = SignatureFile::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(parsed->statement, statement);
  ASSERT_EQ(parsed->signatures.size(), 2u);
  // Parsing keeps the order of the signature lines, which the byte-for-byte comparison below
  // relies on.
  EXPECT_EQ(parsed->signatures[1].key_id, second.public_key().id());
  EXPECT_EQ(parsed->to_text(), text);
  // The address holds the same digest as the statement's sha256 line, so a changed document leads
  // to a different signature file.
  EXPECT_EQ(signature_key(kPointerPath, Digest::of_bytes(pointer)),
            "channel/stable/macos-arm64.json." + digest + ".sig");

  // A manifest's statement has neither serial nor expiry.
  const Statement manifest = statement_of(kManifestPath, "{}");
  EXPECT_FALSE(manifest.serial);
  const auto manifest_file = SignatureFile::parse(signed_text(manifest, {&first}));
  ASSERT_TRUE(manifest_file) << manifest_file.error().to_string();
  EXPECT_EQ(manifest_file->statement, manifest);

  // Adding a signature by a key already there replaces it; another key's is added.
  SignatureFile file = *parsed;
  // The file already holds signatures by both keys, so signing again with the first must leave two
  // entries. A third would repeat a key id, and parse refuses such a file.
  file.add(first.sign(statement.to_text()));
  EXPECT_EQ(file.signatures.size(), 2u);
}

TEST(SignatureFile, AnythingButTheOneFormIsNoSignatureAndTheLineIsNamed) {
  const TestKey key;
  const std::string pointer = signed_text(statement_of(kPointerPath, "p", 5), {&key});
  const std::string manifest = signed_text(statement_of(kManifestPath, "m"), {&key});
  // Runs to the end of the text, line feed included. Its layout is 9 characters of "ed25519: ", 16
  // of key id, a space at index 25, 128 of signature and the line feed, 155 in all; the cuts below
  // depend on these positions.
  const std::string sig_line = pointer.substr(pointer.find("ed25519: "));
  const std::string head = "hollowmere-signature: 2\n";
  const std::string document = "document: channel/stable/macos-arm64.json\n";
  const std::string digest = "sha256: " + Digest::of_bytes("p").to_string() + "\n";
  const std::string serial = "serial: 5\n";
  const std::string expires = "expires: 2100-01-01T00:00:00Z\n";
  // Edits a copy of the good pointer file at the first match only, so replacing "\n" with "\r\n"
  // alters just the first line's end. If the text is not found, the expectation reports what was
  // searched for before replace throws on the invalid position.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = pointer;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string first_wrong = "its first line is not \"hollowmere-signature: 2\"";
  const std::string document_wrong =
      "its second line is not \"document: \" and the path of the document it signs, like "
      "channel/stable/macos-arm64.json";
  const std::string digest_wrong =
      "its third line is not \"sha256: \" and the document's SHA-256 in 64 lowercase hexadecimal "
      "digits";
  const std::string serial_wrong =
      "its fourth line is not \"serial: \" and a serial from 1 to 9223372036854775807 without "
      "leading zeros, which a pointer's signature has";
  const std::string expires_wrong =
      "its fifth line is not \"expires: \" and a time in UTC in whole seconds, like "
      "2027-02-02T10:00:00Z, which a pointer's signature has";
  const std::string line6_wrong =
      "line 6 is not \"ed25519: \", a key id of 16 hexadecimal digits, a space and a signature of "
      "128 hexadecimal digits";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", first_wrong},
      {"the first form", "hollowmere-signature: ed25519\nkey: 0123456789abcdef\n", first_wrong},
      {"CRLF line ends", with("\n", "\r\n"), first_wrong},
      {"no final line feed", pointer.substr(0, pointer.size() - 1),
       "its last line does not end in a line feed"},
      {"no document", head + digest + serial + expires + sig_line, document_wrong},
      {"a document with a space", with("document: ", "document:  "), document_wrong},
      {"a document climbing out", with("document: channel/", "document: ../"), document_wrong},
      {"an upper-case digest", with("sha256: ", "sha256: A"), digest_wrong},
      {"lines out of order", head + digest + document + serial + expires + sig_line,
       document_wrong},
      {"a pointer without a serial", head + document + digest + expires + sig_line, serial_wrong},
      {"a serial of 0", with("serial: 5", "serial: 0"), serial_wrong},
      {"a serial with a leading zero", with("serial: 5", "serial: 05"), serial_wrong},
      {"a serial past 2^63-1", with("serial: 5", "serial: 9223372036854775808"), serial_wrong},
      {"a pointer without an expiry", head + document + digest + serial + sig_line, expires_wrong},
      {"an expiry with an offset", with("00:00:00Z", "01:00:00+01:00"), expires_wrong},
      {"an expiry with a fraction", with("00:00:00Z", "00:00:00.5Z"), expires_wrong},
      {"an expiry in lower case", with("00:00:00Z", "00:00:00z"), expires_wrong},
      {"no signature", head + document + digest + serial + expires,
       "it holds no \"ed25519: \" line, so no signature"},
      {"a short signature", with(sig_line, sig_line.substr(0, sig_line.size() - 3) + "\n"),
       line6_wrong},
      {"a key id and signature run together",
       with(sig_line, sig_line.substr(0, 25) + sig_line.substr(26)), line6_wrong},
      {"a trailing space", with(sig_line, sig_line.substr(0, sig_line.size() - 1) + " \n"),
       line6_wrong},
      {"the same key twice", pointer + sig_line,
       "line 7 is a second signature by key " + key.public_key().id()},
      {"a line after the signatures", pointer + "\n",
       "line 7 is not \"ed25519: \", a key id of 16 "
       "hexadecimal digits, a space and a signature "
       "of 128 hexadecimal digits"},
      {"seventeen signatures",
       [&] {
         std::string text = head + document + digest + serial + expires;
         for (int i = 0; i < 17; ++i) {
           // The counter gives every line its own key id, so the repeated-key check cannot fire
           // before the limit does. The signature digits are merely well formed, which is enough
           // because parse does not verify signatures.
           text += fmt::format("ed25519: {:016x} {}\n", i, std::string(128, 'a'));
         }
         return text;
       }(),
       "line 22 is one signature more than the 16 a file may hold"},
      {"a manifest with a serial",
       manifest.substr(0, manifest.find("ed25519")) + serial +
           manifest.substr(manifest.find("ed25519")),
       "line 4 gives a serial, which only a pointer's signature has"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = SignatureFile::parse(c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    // Checking a document against it says which file it is, and is final.
    const Trust trust({key.public_key()});
    // The key is trusted and the path and bytes are the right ones, so the form of the signature
    // text is the only ground for refusal.
    const auto checked = trust.check(kPointerPath, "/channel/stable/macos-arm64.json", "p", c.text);
    ASSERT_FALSE(checked);
    // The parser's message is carried over unchanged behind the signature's name. That name is
    // built from the shown name with its leading "/", not from the path the statement holds.
    EXPECT_EQ(checked.error().error.to_string(), "/channel/stable/macos-arm64.json." +
                                                     Digest::of_bytes("p").to_string() +
                                                     ".sig is not a signature: " + c.error);
    EXPECT_FALSE(checked.error().ask_again);
  }
}

// Every statement here is well formed; what varies is whether it fits the document and whether a
// trusted key really signed it.
TEST(Trust, TakesOnlyAStatementOfTheseBytesSignedByOneOfItsKeys) {
  const TestKey old_key;
  const TestKey new_key;
  const TestKey stranger;
  const std::string document = "{\"schema\": 1}\n";
  const std::string name = "/release/macos-arm64/2026.09.18.1.json";
  const std::string sig = name + "." + Digest::of_bytes(document).to_string() + ".sig";
  // The order of the keys matters: ids() lists them this way, and check names the first trusted
  // key whose signature holds.
  const Trust trust({old_key.public_key(), new_key.public_key()});
  EXPECT_FALSE(trust.empty());
  EXPECT_EQ(trust.ids(), old_key.public_key().id() + ", " + new_key.public_key().id());
  const Statement statement = statement_of(kManifestPath, document);

  // Either key of a rotation signs, alone or beside the other and beside keys nobody trusts;
  // the first trusted key whose signature holds is named.
  const struct {
    // In the third row the stranger's signature comes first and new_key is still named, so an
    // unknown key is passed over and does not spoil the file. In the fourth both trusted keys
    // signed, and old_key is named.
    std::vector<const TestKey*> keys;
    const TestKey* named;
  } signers[] = {{{&old_key}, &old_key},
                 {{&new_key}, &new_key},
                 {{&stranger, &new_key}, &new_key},
                 {{&old_key, &new_key}, &old_key}};
  for (const auto& [keys, named] : signers) {
    hm_wire::SignatureFile file{.statement = statement, .signatures = {}};
    // Signs exactly the text that to_text writes for the statement, since check verifies against
    // those bytes.
    for (const TestKey* key : keys) file.add(key->sign(statement.to_text()));
    const auto checked = trust.check(kManifestPath, name, document, file.to_text());
    ASSERT_TRUE(checked) << checked.error().error.to_string();
    EXPECT_EQ(checked->statement, statement);
    EXPECT_EQ(checked->key_id, named->public_key().id());
  }

  // A signature that claims a trusted key's id but was made by another key.
  Signature forged = stranger.sign(statement.to_text());
  // Only the id is replaced; the 64 signature bytes remain the stranger's. The id therefore
  // matches a trusted key and the refusal has to come from the Ed25519 check itself.
  forged.key_id = new_key.public_key().id();
  hm_wire::SignatureFile forged_file{.statement = statement, .signatures = {forged}};
  // A second unknown key is needed to reach the plural wording, "by keys ..., none of which is
  // among".
  const TestKey other_stranger;
  // The first three cases may pass on another read, because the signature is absent or belongs to
  // another document or other bytes. In the last three the statement fits and the keys are at
  // fault, so ask_again is false. The two mismatched statements are signed by a trusted key, which
  // shows that a good signature does not make up for a wrong path or digest.
  const struct {
    const char* name;
    std::optional<std::string> signature;
    std::string error;
    bool ask_again;
  } cases[] = {
      {"no signature", std::nullopt, name + " is not signed: " + sig + " is not there", true},
      {"a signature of another document",
       signed_text(statement_of("release/macos-arm64/2026.09.17.1.json", document), {&new_key}),
       sig + " is the signature of release/macos-arm64/2026.09.17.1.json, not of " + name, true},
      {"a signature of other bytes", signed_text(statement_of(kManifestPath, "{}"), {&new_key}),
       sig + " is the signature of other bytes than " + name + " holds", true},
      {"an unknown key", signed_text(statement, {&stranger}),
       name + " is signed by key " + stranger.public_key().id() +
           ", which is not among the trusted keys (" + trust.ids() + ")",
       false},
      {"two unknown keys", signed_text(statement, {&stranger, &other_stranger}),
       name + " is signed by keys " + stranger.public_key().id() + ", " +
           other_stranger.public_key().id() + ", none of which is among the trusted keys (" +
           trust.ids() + ")",
       false},
      {"a forged key id", forged_file.to_text(),
       name + " does not match its signature by key " + new_key.public_key().id(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = trust.check(kManifestPath, name, document, c.signature);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().error.to_string(), c.error);
    EXPECT_EQ(checked.error().ask_again, c.ask_again);
  }

  // A statement changed after it was signed: a pointer's serial raised to pass for a newer one.
  std::string raised = signed_text(statement_of(kPointerPath, document, 3), {&new_key});
  // "serial: 3" is 9 characters long and is swapped for a text of the same length, leaving the
  // rest of the file as it was.
  raised.replace(raised.find("serial: 3"), 9, "serial: 9");
  const auto checked = trust.check(kPointerPath, "/p", document, raised);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().error.to_string(),
            "/p does not match its signature by key " + new_key.public_key().id());
}

TEST(Trust, IsReadFromKeyTextsNamingTheFirstThatIsNoKey) {
  const std::string_view good[] = {kRfcKey};
  const auto trust = Trust::parse(good);
  ASSERT_TRUE(trust) << trust.error().to_string();
  EXPECT_EQ(trust->ids(), "21fe31dfa154a261");
  EXPECT_TRUE(Trust().empty());
  // The good key comes first, so the refusal shows that a single bad text fails the whole list,
  // and that the message quotes the offending text and not the first entry.
  const std::string_view bad[] = {kRfcKey, "nope"};
  const auto refused = Trust::parse(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "an Ed25519 public key is 64 lowercase hexadecimal digits, and \"nope\" is not one");
}

}  // namespace
}  // namespace hm_wire
