// SHA-256 digests: the names of blobs at the release origin and in staging, and the checks of
// every file the launcher places. Text form: 64 lowercase hexadecimal digits.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hm_wire {

class Digest {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit Digest(const Bytes& bytes) : bytes_(bytes) {}

  // Exactly 64 characters 0-9 or a-f; fails with "a SHA-256 is 64 lowercase hexadecimal digits,
  // and {} is not one".
  static hm_core::Result<Digest> parse(std::string_view text);
  // The SHA-256 of a file's whole contents, streamed through a 1 MiB buffer of this call's own
  // (safe on many threads at once). Fails with "opening {}" or "hashing {}" over the system error.
  static hm_core::Result<Digest> of_file(const std::filesystem::path& path);
  // The SHA-256 of bytes in memory.
  static Digest of_bytes(std::span<const std::uint8_t> bytes);
  static Digest of_bytes(std::string_view bytes);

  const Bytes& bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits, first byte first.
  std::string to_string() const;
  // The same 64 digits written at `out`, which has room for them; nothing else is written.
  void write_hex(char* out) const;

  friend bool operator==(const Digest&, const Digest&) = default;
  // Byte order, first byte most significant: the same order as the texts.
  friend std::strong_ordering operator<=>(const Digest&, const Digest&) = default;

 private:
  Bytes bytes_;
};

// An incremental SHA-256 over OpenSSL's EVP interface, for hashing data while it streams past
// (a download being written). One object per stream; not shared between threads. Movable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher then starts over empty.
  Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace hm_wire

template <>
struct std::hash<hm_wire::Digest> {
  std::size_t operator()(const hm_wire::Digest& digest) const noexcept {
    // The bytes are already uniformly spread; the first eight are enough.
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof(value); ++i) value = (value << 8) | digest.bytes()[i];
    return value;
  }
};

template <>
struct fmt::formatter<hm_wire::Digest> : fmt::formatter<std::string_view> {
  auto format(const hm_wire::Digest& digest, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(digest.to_string(), ctx);
  }
};
