/*
 * Checks the reading, writing and verifying of Ed25519 keys and signature files, down to the exact
 * text of each failure. A published key and signature tie the key code to values from outside it,
 * while TestKey objects sign the documents used elsewhere. The tests climb from one key, through
 * the three-line file, to a set of keys judging a named document. Tables of bad inputs pair each
 * one with the message it must produce.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "support/test_key.hpp"
#include "update/digest.hpp"

namespace hm_update {
namespace {

// RFC 8032, section 7.1, test 1: the public key, and its signature of the empty message.
constexpr std::string_view kRfcKey =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// Turns each pair of digits into one byte, so a leading "e5" gives 229. The text must hold at
// least 128 digits: with 126, the last step takes an empty piece and std::stoi throws.
std::array<std::uint8_t, 64> bytes_of(std::string_view hex) {
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return bytes;
}

using hm_testing::TestKey;

TEST(PublicKey, ReadsItsTextAndIsNamedByItsDigest) {
  const auto key = PublicKey::parse(kRfcKey);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(key->to_string(), kRfcKey);
  EXPECT_EQ(key->bytes()[0], 0xd7);
  // The first 8 bytes of SHA-256 over the 32 key bytes (worked out apart from this code).
  EXPECT_EQ(key->id(), "21fe31dfa154a261");
  EXPECT_TRUE(key->verifies("", bytes_of(kRfcEmptySignature)));
  EXPECT_FALSE(key->verifies("x", bytes_of(kRfcEmptySignature)));

  const std::string upper = "D" + std::string(kRfcKey.substr(1));
  // In turn 63 digits, 65 digits, 64 characters with a capital D first, and nothing. The capital
  // stands for the same value as "d", so it is refused for its form alone, which leaves a key only
  // one spelling.
  for (const std::string& text :
       {std::string(kRfcKey.substr(1)), std::string(kRfcKey) + "0", upper, std::string()}) {
    const auto refused = PublicKey::parse(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().to_string(),
              "an Ed25519 public key is 64 lowercase hexadecimal digits, and \"" + text +
                  "\" is not one");
  }
}

TEST(Signature, TextRoundTripsAndNamesTheLineThatIsWrong) {
  const TestKey key;
  const Signature signature = key.sign("a document");
  const std::string text = signature.to_text();
  EXPECT_EQ(text.substr(0, 35), "hollowmere-signature: ed25519\nkey: ");
  // The line feeds count too: 192 bytes in all, and nothing may follow them.
  EXPECT_EQ(text.size(), 30u + 5 + 16 + 1 + 11 + 128 + 1);
  const auto parsed = Signature::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(*parsed, signature);

  const std::string first = "hollowmere-signature: ed25519\n";
  const std::string key_line = "key: " + signature.key_id + "\n";
  // The search starts at 30, past the first line, because that line also holds "signature: ", at
  // offset 11. Adding 11 steps over the label to the digits.
  const std::string hex = text.substr(text.find("signature: ", 30) + 11, 128);
  const std::string signature_line = "signature: " + hex + "\n";
  const std::string first_wrong = "its first line is not \"hollowmere-signature: ed25519\"";
  const std::string second_wrong =
      "its second line is not \"key: \" and a key id of 16 hexadecimal digits";
  const std::string third_wrong =
      "its third line is not \"signature: \" and a signature of 128 hexadecimal digits";
  // The row with a space keeps 128 characters after the label, a space and 127 digits, so a length
  // check alone would let it through; only a look at the characters refuses it.
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"empty", "", first_wrong},
      {"another algorithm", "hollowmere-signature: rsa\n" + key_line + signature_line, first_wrong},
      {"CRLF line ends", "hollowmere-signature: ed25519\r\n" + key_line + signature_line,
       first_wrong},
      {"no key line", first, second_wrong},
      {"a short key id", first + "key: " + signature.key_id.substr(1) + "\n" + signature_line,
       second_wrong},
      {"an upper-case key id", first + "key: ABCDEF0123456789\n" + signature_line, second_wrong},
      {"no signature line", first + key_line, third_wrong},
      {"a short signature", first + key_line + "signature: " + hex.substr(2) + "\n", third_wrong},
      {"a signature not ended", first + key_line + "signature: " + hex, third_wrong},
      {"a signature with a space", first + key_line + "signature:  " + hex.substr(1) + "\n",
       third_wrong},
      {"a fourth line", text + "\n", "something follows its third line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = Signature::parse(c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    // Checking a document against it says which file it is.
    const Trust trust({key.public_key()});
    // This key never signed "doc", yet the answer is about the file's form: the text has to parse
    // before any key or document is compared.
    const auto checked = trust.check("/channel/stable/macos-arm64.json", "doc", c.text);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(),
              "/channel/stable/macos-arm64.json.sig is not a signature: " + c.error);
  }
}

TEST(Trust, TakesOnlyADocumentSignedExactlyByOneOfItsKeys) {
  // The three keys must differ: were the stranger equal to a trusted key, the unknown-key row
  // would be accepted.
  const TestKey old_key;
  const TestKey new_key;
  const TestKey stranger;
  const std::string document = "{\"schema\": 1}\n";
  const std::string name = "/release/macos-arm64/2026.09.18.1.json";
  const Trust trust({old_key.public_key(), new_key.public_key()});
  EXPECT_FALSE(trust.empty());
  EXPECT_EQ(trust.ids(), old_key.public_key().id() + ", " + new_key.public_key().id());

  // Either key of a rotation signs.
  EXPECT_TRUE(trust.check(name, document, old_key.sign(document).to_text()));
  EXPECT_TRUE(trust.check(name, document, new_key.sign(document).to_text()));

  std::string changed = document;
  // Index 2 is the "s" of "schema", so the document keeps its 14 bytes and differs in one.
  changed[2] = 'S';
  // A signature that claims a trusted key's id but was made by another key.
  Signature forged = stranger.sign(document);
  // The signature covers the document and not the id, so the id can be swapped after signing. It
  // selects the trusted key to check with, and the bytes then fail under that key, hence "does not
  // match" and not "not among the trusted keys".
  forged.key_id = new_key.public_key().id();
  const struct {
    const char* name;
    std::string document;
    std::optional<std::string> signature;
    std::string error;
  } cases[] = {
      {"no signature", document, std::nullopt,
       name + " is not signed: " + name + ".sig is not there"},
      {"not a signature", document, "signed, honest\n",
       name + ".sig is not a signature: its first line is not \"hollowmere-signature: ed25519\""},
      {"an unknown key", document, stranger.sign(document).to_text(),
       name + " is signed by key " + stranger.public_key().id() +
           ", which is not among the trusted keys (" + trust.ids() + ")"},
      {"one byte changed", changed, new_key.sign(document).to_text(),
       name + " does not match its signature by key " + new_key.public_key().id()},
      {"a forged key id", document, forged.to_text(),
       name + " does not match its signature by key " + new_key.public_key().id()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = trust.check(name, c.document, c.signature);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().to_string(), c.error);
  }
}

TEST(Trust, IsReadFromKeyTextsNamingTheFirstThatIsNoKey) {
  const std::string_view good[] = {kRfcKey};
  const auto trust = Trust::parse(good);
  ASSERT_TRUE(trust) << trust.error().to_string();
  EXPECT_EQ(trust->ids(), "21fe31dfa154a261");
  EXPECT_TRUE(Trust().empty());
  // The first text is good, so the refusal has to name the second; one bad text fails the whole
  // set instead of yielding a smaller one.
  const std::string_view bad[] = {kRfcKey, "nope"};
  const auto refused = Trust::parse(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "an Ed25519 public key is 64 lowercase hexadecimal digits, and \"nope\" is not one");
}

}  // namespace
}  // namespace hm_update
