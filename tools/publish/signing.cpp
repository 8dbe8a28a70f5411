// Ed25519 keys through OpenSSL's EVP interface: making, loading and signing.
#include "signing.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <string>

#include "platform/files.hpp"
#include "platform/this_process.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_core::fail;
using hm_core::Result;
using hm_platform::files;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The reason OpenSSL gives for its latest failure, and its queue emptied so that no later call
// reads it as its own.
std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  std::string reason = "OpenSSL gave no reason";
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

// Text that held private key bytes, wiped before its memory goes back.
struct WipedText {
  std::string text;
  ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// A memory BIO whose buffer is wiped before it is freed.
struct WipedBio {
  Bio bio{BIO_new(BIO_s_mem())};
  ~WipedBio() {
    BUF_MEM* memory = nullptr;
    if (bio && BIO_get_mem_ptr(bio.get(), &memory) == 1 && memory != nullptr) {
      OPENSSL_cleanse(memory->data, memory->max);
    }
  }
};

// The whole of the key file at `path`, into `into`, which wipes it when it goes.
Result<void> read_key_file(const fs::path& path, WipedText& into) {
  auto file = files().open(path, hm_platform::OpenMode::read);
  if (!file) {
    return fail(std::move(file.error()).context(fmt::format("opening {}", path.native())));
  }
  auto text = hm_platform::read_all(*file);
  if (!text) {
    return fail(std::move(text.error()).context(fmt::format("reading {}", path.native())));
  }
  into.text = std::move(*text);
  return {};
}

// Never asks for a pass phrase: an encrypted key is not read, rather than stopping at a prompt.
int no_pass_phrase(char*, int, int, void*) { return -1; }

Result<hm_wire::PublicKey> public_key_of(EVP_PKEY* key) {
  hm_wire::PublicKey::Bytes bytes{};
  std::size_t size = bytes.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes.data(), &size) != 1 || size != bytes.size()) {
    return fail(fmt::format("reading the public key: {}", openssl_reason()));
  }
  return hm_wire::PublicKey(bytes);
}

// Creates the new file `name` in `folder` with `mode` and writes `bytes` into it, flushed. A file
// it created and could not fill is removed again.
Result<void> write_new(const hm_platform::Folder& folder, const fs::path& path,
                       std::string_view bytes, std::uint32_t mode) {
  const std::string name = path.filename().native();
  auto file = files().create_at(folder.handle(), name.c_str(), mode);
  if (!file)
    return fail(std::move(file.error()).context(fmt::format("creating {}", path.native())));
  Result<void> written = file->set_mode(mode);
  if (written) written = file->write(bytes);
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    (void)file->close();
    (void)files().remove_file_at(folder.handle(), name.c_str());
    return fail(std::move(written.error()).context(fmt::format("writing {}", path.native())));
  }
  return {};
}

// Fails when anything is at `path`, a link included.
Result<void> refuse_existing(const hm_platform::Folder& folder, const fs::path& path) {
  const std::string name = path.filename().native();
  auto found = files().status_at(folder.handle(), name.c_str(), hm_platform::Follow::no);
  if (found) {
    return fail(
        fmt::format("{} is there already, and keygen never writes over a key", path.native()));
  }
  if (!hm_platform::is_not_found(found.error())) {
    return fail(std::move(found.error()).context(fmt::format("reading {}", path.native())));
  }
  return {};
}

}  // namespace

void SigningKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<hm_wire::PublicKey> keygen(const fs::path& out) {
  if (out.filename().empty()) {
    return fail(
        fmt::format("{} names a folder: give the name of the key file to make", out.native()));
  }
  const fs::path pub = fs::path(out.native() + ".pub");
  const fs::path parent = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  auto folder = files().open_folder(parent);
  if (!folder) {
    return fail(std::move(folder.error()).context(fmt::format("opening {}", parent.native())));
  }
  for (const fs::path& path : {out, pub}) {
    if (auto absent = refuse_existing(*folder, path); !absent) {
      return fail(std::move(absent.error()));
    }
  }

  std::unique_ptr<EVP_PKEY, SigningKey::Free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(fmt::format("making an Ed25519 key: {}", openssl_reason()));
  auto public_key = public_key_of(key.get());
  if (!public_key) return fail(std::move(public_key.error()));

  {
    WipedBio pem;
    if (!pem.bio || PEM_write_bio_PrivateKey(pem.bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                             nullptr) != 1) {
      return fail(fmt::format("writing the private key as PEM: {}", openssl_reason()));
    }
    BUF_MEM* memory = nullptr;
    BIO_get_mem_ptr(pem.bio.get(), &memory);
    if (auto written =
            write_new(*folder, out, std::string_view(memory->data, memory->length), 0600);
        !written) {
      return fail(std::move(written.error()));
    }
  }
  if (auto written = write_new(*folder, pub, public_key->to_string() + "\n", 0644); !written) {
    // A private key whose public key is nowhere is of no use, and must not be left lying about.
    (void)files().remove_file_at(folder->handle(), out.filename().c_str());
    return fail(std::move(written.error()));
  }
  return public_key;
}

Result<SigningKey> SigningKey::load(const fs::path& path) {
  // Every check is made on what is open, never on a name looked up again: the folder first, then
  // the key opened in that very folder, its link not followed, and its status read from the
  // open file.
  const fs::path folder_path = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string name = path.filename().native();
  if (name.empty()) {
    return fail(fmt::format("{} is not a file, and a signing key is one", path.native()));
  }
  auto folder = files().open_folder(folder_path);
  if (!folder) {
    return fail(std::move(folder.error()).context(fmt::format("opening {}", folder_path.native())));
  }
  auto folder_status = files().status_at(folder->handle(), ".", hm_platform::Follow::yes);
  if (!folder_status) {
    return fail(
        std::move(folder_status.error()).context(fmt::format("reading {}", folder_path.native())));
  }
  if ((folder_status->mode & 022) != 0) {
    return fail(fmt::format(
        "{} can be changed by others (mode {:04o}), so the signing key {} in it could be swapped "
        "for another: keep the key in a folder only its owner can change (chmod go-w {})",
        folder_path.native(), folder_status->mode & 07777, path.native(), folder_path.native()));
  }
  auto file = files().open_at(folder->handle(), name.c_str(), hm_platform::Follow::no);
  if (!file) {
    if (hm_platform::is_a_link(file.error())) {
      return fail(fmt::format(
          "{} is a symbolic link, and a signing key is read only from the file itself: give the "
          "key file's own path",
          path.native()));
    }
    return fail(std::move(file.error()).context(fmt::format("reading {}", path.native())));
  }
  auto status = file->status();
  if (!status) {
    return fail(std::move(status.error()).context(fmt::format("reading {}", path.native())));
  }
  if (status->kind != hm_platform::Kind::regular) {
    return fail(fmt::format("{} is not a file, and a signing key is one", path.native()));
  }
  if (const std::uint32_t me = hm_platform::user_id(); status->owner != me) {
    return fail(fmt::format(
        "{} belongs to user {}, and a signing key must belong to the user who signs with it ({})",
        path.native(), status->owner, me));
  }
  if ((status->mode & 077) != 0) {
    return fail(
        fmt::format("{} can be read or changed by others (mode {:04o}), and a signing key must be "
                    "its owner's alone: chmod 600 {}",
                    path.native(), status->mode & 07777, path.native()));
  }
  WipedText pem;
  auto text = hm_platform::read_all(*file);
  if (!text) {
    return fail(std::move(text.error()).context(fmt::format("reading {}", path.native())));
  }
  pem.text = std::move(*text);
  const std::string not_a_key = fmt::format("{} is not an Ed25519 private key", path.native());
  Bio bio(BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size())));
  if (!bio) return fail(fmt::format("reading {}: {}", path.native(), openssl_reason()));
  std::unique_ptr<EVP_PKEY, Free> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail(not_a_key);
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(not_a_key);
  auto public_key = public_key_of(key.get());
  if (!public_key) return fail(std::move(public_key.error()).context(path.native()));
  return SigningKey(std::move(key), std::move(*public_key));
}

Result<hm_wire::Signature> SigningKey::sign(std::string_view document) const {
  hm_wire::Signature signature{.key_id = public_key_.id()};
  const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  std::size_t size = signature.bytes.size();
  // Ed25519 hashes the message itself: no digest is named, and the whole message goes in one
  // call.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.bytes.data(), &size,
                     reinterpret_cast<const unsigned char*>(document.data()),
                     document.size()) != 1 ||
      size != signature.bytes.size()) {
    return fail(fmt::format("signing with key {}: {}", public_key_.id(), openssl_reason()));
  }
  return signature;
}

Result<hm_wire::PublicKey> read_public_key(const fs::path& path) {
  const std::string not_a_key = fmt::format(
      "{} is not an Ed25519 public key: a public key file holds 64 lowercase hexadecimal digits "
      "and a line feed, as keygen writes it",
      path.native());
  auto status = files().status_followed(path);
  if (!status) {
    return fail(std::move(status.error()).context(fmt::format("reading {}", path.native())));
  }
  // Anything much longer than a key is something else, and is not read at all.
  if (status->kind != hm_platform::Kind::regular || status->size > 1024) return fail(not_a_key);
  WipedText held;
  if (auto read = read_key_file(path, held); !read) return fail(std::move(read.error()));
  std::string_view key = held.text;
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
  auto parsed = hm_wire::PublicKey::parse(key);
  // The parser's own message quotes the text, which might be a private key given by mistake.
  if (!parsed) return fail(not_a_key);
  return std::move(*parsed);
}

}  // namespace hm_publish
