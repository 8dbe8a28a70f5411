// An Ed25519 key made for one test, with the private half to sign with as a maker's tool does.
// No key is kept anywhere: each is made new.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string_view>

#include "update/signature.hpp"

namespace hm_testing {

class TestKey {
 public:
  TestKey() {
    hm_update::PublicKey::Bytes bytes{};
    std::size_t size = bytes.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), bytes.data(), &size), 1);
    public_key_.emplace(bytes);
  }

  const hm_update::PublicKey& public_key() const { return *public_key_; }

  hm_update::Signature sign(std::string_view message) const {
    hm_update::Signature signature{.key_id = public_key_->id()};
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
  std::optional<hm_update::PublicKey> public_key_;
};

}  // namespace hm_testing
