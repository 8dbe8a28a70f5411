// The maker's signing key: making one (keygen), loading it to sign channel pointers and release
// manifests, and reading the public keys that others' signatures are checked against.
//
// A private key is a PEM PKCS#8 file, unencrypted and its owner's alone (mode 0600, in a folder
// no one else can change); its public key sits beside it with ".pub" appended, as the key's 64
// hexadecimal digits and a line feed.
// The private key's bytes are never printed or logged, and are wiped from memory once used.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "wire/signature.hpp"

struct evp_pkey_st;

namespace hm_publish {

struct KeygenOptions {
  std::filesystem::path out;  // the private key; the public key goes to out + ".pub"
};

// Makes a new Ed25519 key: the private key at `out`, created new with mode 0600, and the public
// key at `out` + ".pub". Fails, writing nothing, when either is there already ("{} is there
// already, and keygen never writes over a key"); a failure part way removes what it made.
hm_core::Result<hm_wire::PublicKey> keygen(const std::filesystem::path& out);

// An Ed25519 private key held in memory, to sign with. Move-only.
class SigningKey {
 public:
  // Reads the private key at `path`, opened in its folder without following a link and checked
  // as opened. Fails when others may change its folder ("{} can be changed by others (mode
  // {:04o}), so the signing key {} in it could be swapped for another: keep the key in a folder
  // only its owner can change (chmod go-w {})"), when it is a link ("{} is a symbolic link, and a
  // signing key is read only from the file itself: give the key file's own path"), when it is
  // not a regular file, when another user owns it ("{} belongs to user {}, and a signing key must
  // belong to the user who signs with it ({})"), when others may read or change it ("{} can be
  // read or changed by others (mode {:04o}), and a signing key must be its owner's alone: chmod
  // 600 {}"), or when it is not an Ed25519 private key in PEM ("{} is not an Ed25519 private
  // key"; an encrypted one is not read).
  static hm_core::Result<SigningKey> load(const std::filesystem::path& path);

  const hm_wire::PublicKey& public_key() const { return public_key_; }

  // The signature of exactly `document`'s bytes. Fails only when OpenSSL does.
  hm_core::Result<hm_wire::Signature> sign(std::string_view document) const;

  // Frees the key OpenSSL holds.
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };

 private:
  SigningKey(std::unique_ptr<evp_pkey_st, Free> key, hm_wire::PublicKey public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  std::unique_ptr<evp_pkey_st, Free> key_;
  hm_wire::PublicKey public_key_;
};

// The public key in the file at `path`, as keygen writes it: 64 lowercase hexadecimal digits,
// trailing white space allowed. Fails naming the file; what the file holds is never quoted (a
// private key given by mistake stays out of the message).
hm_core::Result<hm_wire::PublicKey> read_public_key(const std::filesystem::path& path);

}  // namespace hm_publish
