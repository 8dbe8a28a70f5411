// An Ed25519 key made for one test, with the private half to sign with as a maker's tool does.
// No key is kept anywhere: each is made new.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/digest.hpp"
#include "wire/signature.hpp"
#include "wire/timestamp.hpp"

namespace hm_testing {

class TestKey {
 public:
  TestKey() {
    hm_wire::PublicKey::Bytes bytes{};
    std::size_t size = bytes.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size), 1);
    public_key_.emplace(bytes);
  }

  const hm_wire::PublicKey& public_key() const { return *public_key_; }

  hm_wire::Signature sign(std::string_view message) const {
    hm_wire::Signature signature{.key_id = public_key_->id()};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    std::size_t size = signature.bytes.size();
    EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(
        EVP_DigestSign(context.get(), signature.bytes.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
  std::optional<hm_wire::PublicKey> public_key_;
};

// The statement a publish makes of `document`, the bytes at `path`: a pointer's (a path under
// "channel/") with `serial` and `expires`.
inline hm_wire::Statement statement_of(std::string_view path, std::string_view document,
                                       std::uint64_t serial = 1,
                                       std::string_view expires = "2100-01-01T00:00:00Z") {
  hm_wire::Statement statement{.document = std::string(path),
                               .sha256 = hm_wire::Digest::of_bytes(document),
                               .serial = std::nullopt,
                               .expires = std::nullopt};
  if (hm_wire::Statement::is_pointer(path)) {
    statement.serial = serial;
    statement.expires = hm_wire::Timestamp::parse(expires).value();
  }
  return statement;
}

// The signature file of `statement` with a signature by each of `keys`, in that order.
inline std::string signed_text(const hm_wire::Statement& statement,
                               std::initializer_list<const TestKey*> keys) {
  hm_wire::SignatureFile file{.statement = statement, .signatures = {}};
  for (const TestKey* key : keys) file.add(key->sign(statement.to_text()));
  return file.to_text();
}

}  // namespace hm_testing
