#include "signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_platform::files;
using hm_testing::must;
using hm_testing::read_file;
using hm_testing::run_program;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

std::uint32_t mode_of(const fs::path& path) { return must(files().status(path)).mode & 07777; }

// Runs openssl, failing the test when it does not succeed; its standard output.
std::string openssl(const std::vector<std::string>& arguments) {
  const auto ran = run_program("/usr/bin/openssl", arguments);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return ran.out;
}

TEST(Keygen, WritesAPrivateKeyOnlyItsOwnerReadsAndThePublicKeyBesideIt) {
  TempDir dir;
  const fs::path key = dir / "release.key";
  const auto made = keygen(key);
  ASSERT_TRUE(made) << made.error().to_string();

  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_THAT(read_file(key), ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(read_file(dir / "release.key.pub"), made->to_string() + "\n");
  EXPECT_EQ(must(read_public_key(dir / "release.key.pub")), *made);
  auto loaded = SigningKey::load(key);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->public_key(), *made);
  // Every key is new.
  EXPECT_NE(must(keygen(dir / "other.key")), *made);

  // Neither file is ever written over, and nothing is written when either is there.
  const std::string private_before = read_file(key);
  write_file(dir / "lonely.key.pub", "kept");
  const struct {
    fs::path out;
    fs::path there;
  } cases[] = {{key, key}, {dir / "lonely.key", dir / "lonely.key.pub"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out.native());
    const auto again = keygen(c.out);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(),
              c.there.native() + " is there already, and keygen never writes over a key");
  }
  EXPECT_EQ(read_file(key), private_before);
  EXPECT_EQ(read_file(dir / "lonely.key.pub"), "kept");
  EXPECT_FALSE(files().status(dir / "lonely.key"));
}

TEST(SigningKeys, ThatOthersCanReadOrThatAreNoEd25519KeyAreRefused) {
  TempDir dir;
  const fs::path key = dir / "release.key";
  must(keygen(key));
  const fs::path shared = dir / "shared.key";
  write_file(shared, read_file(key));
  const fs::path text = dir / "notes.txt";
  write_file(text, "not a key\n");
  const fs::path ec = dir / "ec.key";
  openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", ec});
  const fs::path encrypted = dir / "encrypted.key";
  openssl({"genpkey", "-algorithm", "ed25519", "-aes-128-cbc", "-pass", "pass:secret", "-out",
           encrypted});
  must(files().make_folder(dir / "folder"));

  const struct {
    fs::path path;
    std::uint32_t mode;
    std::string error;
  } cases[] = {
      {shared, 0644,
       shared.native() +
           " can be read or changed by others (mode 0644), and a signing key must "
           "be its owner's alone: chmod 600 " +
           shared.native()},
      {shared, 0602,
       shared.native() +
           " can be read or changed by others (mode 0602), and a signing key must "
           "be its owner's alone: chmod 600 " +
           shared.native()},
      {text, 0600, text.native() + " is not an Ed25519 private key"},
      {ec, 0600, ec.native() + " is not an Ed25519 private key"},
      // Never a prompt for its pass phrase: an encrypted key is simply not one this reads.
      {encrypted, 0600, encrypted.native() + " is not an Ed25519 private key"},
      {dir / "folder", 0700,
       (dir / "folder").native() + " is not a file, and a signing key is one"},
      {dir / "missing.key", 0,
       "reading " + (dir / "missing.key").native() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    if (c.mode != 0) must(files().set_mode(c.path, c.mode));
    const auto loaded = SigningKey::load(c.path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().to_string(), c.error);
  }
}

// The key is checked as it is opened, never by a name looked up again: not through a link, only
// its signer's own, and only from a folder nobody else can change (where a key could be swapped
// for another between two runs). Each is refused with the whole reason, and nothing else about
// the key is wrong in any case.
TEST(SigningKeys, AreOpenedWithoutFollowingLinksAndCheckedAsOpenedWithTheirFolder) {
  TempDir dir;
  const fs::path key = dir / "release.key";
  must(keygen(key));
  const std::string pem = read_file(key);
  // A key in a folder of its own, with `mode`, for each case that changes the folder.
  const auto in_folder = [&](const std::string& name, std::uint32_t mode) {
    const fs::path folder = dir / name;
    must(files().make_folder(folder));
    write_file(folder / "release.key", pem);
    must(files().set_mode(folder / "release.key", 0600));
    must(files().set_mode(folder, mode));
    return folder / "release.key";
  };
  const fs::path link = dir / "link.key";
  fs::create_symlink(key, link);
  const fs::path linked_folder = dir / "keys";
  fs::create_directory_symlink(in_folder("held", 0700).parent_path(), linked_folder);
  const fs::path foreign = dir / "foreign.key";
  write_file(foreign, pem);
  must(files().set_mode(foreign, 0600));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  const fs::path grouped = dir / "grouped.key";
  write_file(grouped, pem);
  must(files().set_mode(grouped, 0640));
  const fs::path fifo = dir / "fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder_error = [](const fs::path& path, std::string_view mode) {
    const std::string folder = path.parent_path().native();
    return fmt::format(
        "{} can be changed by others (mode {}), so the signing key {} in it could be swapped for "
        "another: keep the key in a folder only its owner can change (chmod go-w {})",
        folder, mode, path.native(), folder);
  };

  const struct {
    std::string what;
    fs::path path;
    std::string error;  // empty: the key is taken
  } cases[] = {
      {"a link to the key", link,
       link.native() + " is a symbolic link, and a signing key is read only from the file "
                       "itself: give the key file's own path"},
      {"a key owned by another user", foreign,
       foreign.native() +
           " belongs to user 65534, and a signing key must belong to the user who "
           "signs with it (" +
           std::to_string(::geteuid()) + ")"},
      {"a key its group can read", grouped,
       grouped.native() +
           " can be read or changed by others (mode 0640), and a signing key must "
           "be its owner's alone: chmod 600 " +
           grouped.native()},
      {"a fifo, which is never waited on", fifo,
       fifo.native() + " is not a file, and a signing key is one"},
      {"a folder its group can change", in_folder("group", 0770),
       folder_error(dir / "group/release.key", "0770")},
      {"a folder anyone can change", in_folder("anyone", 0757),
       folder_error(dir / "anyone/release.key", "0757")},
      {"a folder anyone can add to, as /tmp", in_folder("shared", 01777),
       folder_error(dir / "shared/release.key", "1777")},
      {"a folder others may read", in_folder("readable", 0755), ""},
      {"a folder reached through a link", linked_folder / "release.key", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path == foreign && !root) continue;  // only root can give a file away
    const auto loaded = SigningKey::load(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(loaded->public_key(), must(read_public_key(key.native() + ".pub")));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(), c.error);
    }
  }
}

TEST(PublicKeyFiles, AreReadAsKeygenWritesThemAndNeverQuoted) {
  TempDir dir;
  const fs::path key = dir / "release.key";
  const auto made = must(keygen(key));
  write_file(dir / "spaced.pub", made.to_string() + " \r\n\n");
  EXPECT_EQ(must(read_public_key(dir / "spaced.pub")), made);

  write_file(dir / "short.pub", made.to_string().substr(1) + "\n");
  std::string upper = made.to_string();
  upper.front() = 'A';
  write_file(dir / "upper.pub", upper + "\n");
  for (const fs::path& path : {dir / "short.pub", dir / "upper.pub", key}) {
    SCOPED_TRACE(path.native());
    const auto read = read_public_key(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(),
              path.native() +
                  " is not an Ed25519 public key: a public key file holds 64 lowercase "
                  "hexadecimal digits and a line feed, as keygen writes it");
  }
}

// OpenSSL's own command verifies what this signs, and this signs with a key OpenSSL's command
// made: the signature is plain Ed25519 over the document's bytes.
TEST(Signing, AgreesWithOpenSslBothWays) {
  TempDir dir;
  const std::string document = "{\n  \"schema\": 1,\n  \"version\": \"2026.09.18.1\"\n}\n";
  write_file(dir / "document.json", document);

  const fs::path ours = dir / "ours.key";
  const auto made = must(keygen(ours));
  const auto key = must(SigningKey::load(ours));
  const auto signature = must(key.sign(document));
  EXPECT_EQ(signature.key_id, made.id());
  write_file(dir / "sig.bin",
             std::string_view(reinterpret_cast<const char*>(signature.bytes.data()),
                              signature.bytes.size()));
  openssl({"pkey", "-in", ours, "-pubout", "-out", dir / "pub.pem"});
  const auto verified = run_program(
      "/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem", "-rawin",
                           "-in", dir / "document.json", "-sigfile", dir / "sig.bin"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "Signature Verified Successfully\n");
  // One byte changed, and OpenSSL says no.
  write_file(dir / "document.json", document.substr(0, document.size() - 2) + " }\n");
  const auto changed = run_program(
      "/usr/bin/openssl", {"pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem", "-rawin",
                           "-in", dir / "document.json", "-sigfile", dir / "sig.bin"});
  EXPECT_NE(changed.status, 0);

  const fs::path theirs = dir / "theirs.key";
  openssl({"genpkey", "-algorithm", "ed25519", "-out", theirs});
  must(files().set_mode(theirs, 0600));
  auto loaded = SigningKey::load(theirs);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The raw public key is the last 32 bytes of its DER form.
  const std::string der = openssl({"pkey", "-in", theirs, "-pubout", "-outform", "DER"});
  ASSERT_EQ(der.size(), 44u);
  hm_wire::PublicKey::Bytes bytes{};
  std::copy(der.end() - 32, der.end(), bytes.begin());
  EXPECT_EQ(loaded->public_key(), hm_wire::PublicKey(bytes));
  const auto theirs_signed = must(loaded->sign(document));
  EXPECT_TRUE(loaded->public_key().verifies(document, theirs_signed.bytes));
  EXPECT_FALSE(made.verifies(document, theirs_signed.bytes));
  // Ed25519 signatures are deterministic: the same key signs the same bytes the same way.
  EXPECT_EQ(must(loaded->sign(document)), theirs_signed);
}

}  // namespace
}  // namespace hm_publish
