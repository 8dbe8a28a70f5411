// The record of the keys a launcher program trusts, as it sits in the program's executable, and
// the builder that makes it while the program compiles (its generated source), so that a tool can
// read what a launcher trusts without running it (launcher_keys.hpp reads it back):
//
//   32 bytes   the mark: kMark, a fixed random byte string
//    4 bytes   the number of keys, little-endian
//   32 bytes   each key, its raw Ed25519 public key
//   32 bytes   the SHA-256 of the number's 4 bytes and the keys
//
// The checksum tells a record from bytes that merely start like one (the reader's own copy of the
// mark among them). SHA-256 is computed here at compile time, since the program's record must be
// constant data of the executable and no library call runs then.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wire/hex.hpp"

namespace hm_wire::launcher_keys {

inline constexpr std::array<std::uint8_t, 32> kMark{
    0xd7, 0x3e, 0x45, 0x90, 0xd4, 0x0d, 0x68, 0xa0, 0xe4, 0xa4, 0x22, 0x7c, 0x3a, 0x2f, 0x6f, 0x17,
    0xc4, 0x8d, 0x98, 0xec, 0x37, 0x22, 0x6b, 0xfa, 0xb6, 0x8d, 0x9c, 0x11, 0x0e, 0xd9, 0x3c, 0xa1};
inline constexpr std::size_t kCountSize = 4;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kChecksumSize = 32;
// The most keys a record holds; a larger count marks bytes that only look like a record.
inline constexpr std::size_t kMostKeys = 256;

// The size of a record of `count` keys.
constexpr std::size_t record_size(std::size_t count) {
  return kMark.size() + kCountSize + count * kKeySize + kChecksumSize;
}

namespace compile_time {

inline constexpr std::array<std::uint32_t, 64> kRounds{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-256 of `message`, for constant evaluation (the run-time digest is OpenSSL's, digest.hpp).
constexpr std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> message) {
  std::array<std::uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const std::size_t length = message.size();
  const std::size_t padded = (length + 9 + 63) / 64 * 64;
  const std::uint64_t bits = static_cast<std::uint64_t>(length) * 8;
  // The message, then 0x80, zeros, and its length in bits, big-endian, in the last 8 bytes.
  const auto byte = [&](std::size_t i) -> std::uint32_t {
    if (i < length) return message[i];
    if (i == length) return 0x80;
    if (i >= padded - 8) return static_cast<std::uint8_t>(bits >> (8 * (padded - 1 - i)));
    return 0;
  };
  for (std::size_t block = 0; block < padded; block += 64) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
      const std::size_t at = block + 4 * t;
      w[t] = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    }
    for (std::size_t t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotate(w[t - 15], 7) ^ rotate(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotate(w[t - 2], 17) ^ rotate(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::array<std::uint32_t, 8> v = h;
    for (std::size_t t = 0; t < 64; ++t) {
      const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
      const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
      const std::uint32_t first = v[7] + s1 + choice + kRounds[t] + w[t];
      const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
      const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      const std::uint32_t second = s0 + majority;
      v = {first + second, v[0], v[1], v[2], v[3] + first, v[4], v[5], v[6]};
    }
    for (std::size_t i = 0; i < 8; ++i) h[i] += v[i];
  }
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

}  // namespace compile_time

// The record of `keys`, each 64 lowercase hexadecimal digits (the build checks them first; a
// key that is not one stops the compilation here).
template <std::size_t N>
constexpr std::array<std::uint8_t, record_size(N)> make_record(
    const std::array<std::string_view, N>& keys) {
  static_assert(N <= kMostKeys, "a launcher trusts at most 256 keys");
  std::array<std::uint8_t, record_size(N)> record{};
  std::size_t at = 0;
  for (const std::uint8_t b : kMark) record[at++] = b;
  for (std::size_t i = 0; i < kCountSize; ++i) {
    record[at++] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(N) >> (8 * i));
  }
  for (const std::string_view key : keys) {
    if (key.size() != 2 * kKeySize) throw "a trusted key is 64 lowercase hexadecimal digits";
    for (std::size_t i = 0; i < kKeySize; ++i) {
      const std::uint8_t high = hex::kValues[static_cast<unsigned char>(key[2 * i])];
      const std::uint8_t low = hex::kValues[static_cast<unsigned char>(key[2 * i + 1])];
      if (high > 15 || low > 15) throw "a trusted key is 64 lowercase hexadecimal digits";
      record[at++] = static_cast<std::uint8_t>(high << 4 | low);
    }
  }
  const auto checksum = compile_time::sha256(
      std::span<const std::uint8_t>(record).subspan(kMark.size(), kCountSize + N * kKeySize));
  for (const std::uint8_t b : checksum) record[at++] = b;
  return record;
}

}  // namespace hm_wire::launcher_keys
