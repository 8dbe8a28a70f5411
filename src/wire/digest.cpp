/*
 * Turns bytes, files and hex text into 32-byte SHA-256 digests, and digests back into text. All
 * hashing goes through one incremental hasher, whose OpenSSL context is initialised on creation
 * and again after each finish, so one object can hash stream after stream. Malformed text and file
 * errors are returned to the caller, while a failure inside OpenSSL ends the process.
 */
#include "wire/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "wire/hex.hpp"

namespace hm_wire {
namespace {

// Fetched once: an implicit fetch on every init costs a provider lookup under a lock.
const EVP_MD* sha256_method() {
  // A failed fetch leaves null here for good; Context::start checks for it.
  static const EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// SHA-256 through EVP fails only when the library itself is broken (no default provider, no
// memory for a context); nothing sensible can go on from there.
[[noreturn]] void openssl_broke(const char* what) {
  std::fprintf(stderr, "OpenSSL SHA-256 failed in %s\n", what);
  std::abort();
}

}  // namespace

hm_core::Result<Digest> Digest::parse(std::string_view text) {
  Bytes bytes{};
  if (!hex::read(text, bytes)) {
    return hm_core::fail(fmt::format(
        "a SHA-256 is 64 lowercase hexadecimal digits, and {} is not one", hm_core::quoted(text)));
  }
  return Digest(bytes);
}

std::string Digest::to_string() const {
  std::string text(2 * kSize, '0');
  write_hex(text.data());
  return text;
}

void Digest::write_hex(char* out) const { hex::write(bytes_, out); }

hm_core::Result<Digest> Digest::of_file(const std::filesystem::path& path) {
  auto file = hm_platform::files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return hm_core::fail(std::move(file.error()).context(fmt::format("opening {}", path.string())));
  }
  std::vector<char> buffer(std::size_t{1} << 20);
  Sha256 hasher;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) {
      return hm_core::fail(
          std::move(got.error()).context(fmt::format("hashing {}", path.string())));
    }
    // A read of zero bytes is the end, so an empty file gives the digest of no input.
    if (*got == 0) break;
    // Only the first *got bytes are fresh; after a short read the rest of the buffer still holds
    // older data.
    hasher.update(std::string_view(buffer.data(), *got));
  }
  return hasher.finish();
}

Digest Digest::of_bytes(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Digest Digest::of_bytes(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

struct Sha256::Context {
  EVP_MD_CTX* ctx;
  Context() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) openssl_broke("EVP_MD_CTX_new");
    start();
  }
  ~Context() { EVP_MD_CTX_free(ctx); }
  void start() {
    const EVP_MD* method = sha256_method();
    if (method == nullptr || EVP_DigestInit_ex(ctx, method, nullptr) != 1) {
      openssl_broke("EVP_DigestInit_ex");
    }
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defined here because unique_ptr needs the complete Context to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!context_) context_ = std::make_unique<Context>();  // moved from: start over
  // Empty input is skipped, so the null pointer an empty span may carry never reaches OpenSSL.
  if (!bytes.empty() && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    openssl_broke("EVP_DigestUpdate");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Sha256::finish() {
  // A moved-from hasher has no context; with a new one it yields the digest of no input.
  if (!context_) context_ = std::make_unique<Context>();
  Digest::Bytes bytes{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, bytes.data(), &size) != 1 || size != Digest::kSize) {
    openssl_broke("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again; the allocation is
  // reused.
  context_->start();
  return Digest(bytes);
}

}  // namespace hm_wire
