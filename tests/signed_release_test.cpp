// Signed releases through a real origin: nginx over HTTPS serves releases published with
// --signing-key, and the launcher built to trust test keys installs, updates and replaces itself
// only from documents one of them signed. A document or signature changed by one byte, a
// signature by another key, none at all, an older pointer served again or one past its expiry is
// refused with a text naming the document, before anything is downloaded; the install as it
// stands can still be played. A publish stopped between a signature and its document leaves the
// channel as it was. The launcher built without keys never asks for a signature. No signed
// release hands the install to a launcher that does not check signatures: the tool refuses to
// sign one, and a launcher that trusts keys refuses to replace itself with one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "documents.hpp"
#include "maintain.hpp"
#include "platform/files.hpp"
#include "publish.hpp"
#include "signing.hpp"
#include "support/failure_buttons.hpp"
#include "support/installed_launcher.hpp"
#include "support/launcher_bundle.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "wire/digest.hpp"
#include "wire/launcher_keys.hpp"
#include "wire/signature.hpp"
#include "wire/timestamp.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::game_files;
using hm_testing::LauncherProcess;
using hm_testing::read_file;
using hm_testing::SampleOrigin;
using hm_testing::TempDir;
using hm_testing::write_file;
using hm_testing::XServer;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kFirst = "2026.09.18.1";
constexpr std::string_view kSecond = "2026.09.19.1";
constexpr std::string_view kThird = "2026.09.20.1";
constexpr std::string_view kPointer = "/channel/stable/macos-arm64.json";

std::string manifest(std::string_view version) {
  return fmt::format("/release/macos-arm64/{}.json", version);
}

// Where the signature of the served document `path` (its bytes as they are now) is asked for.
std::string signature_of(const fs::path& served, std::string_view path) {
  const std::string text = read_file(served / std::string(path.substr(1)));
  return std::string(path) + "." + hm_wire::Digest::of_bytes(text).to_string() + ".sig";
}

// A test key made for this build tree: the private key file, as --signing-key takes it.
fs::path key(std::string_view name) { return fs::path(HM_TEST_KEYS) / name; }

std::string public_key(std::string_view name) {
  std::string text = read_file(fs::path(HM_TEST_KEYS) / (std::string(name) + ".pub"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string key_id(std::string_view name) {
  auto parsed = hm_wire::PublicKey::parse(public_key(name));
  EXPECT_TRUE(parsed.has_value()) << public_key(name);
  return parsed ? parsed->id() : "";
}

// The signing launcher as a bundle, with `stamp` appended to its executable: the same program,
// other bytes, so another digest.
fs::path make_bundle(const fs::path& folder, const std::string& stamp) {
  return hm_testing::make_bundle(folder, HM_LAUNCHER_SIGNING, stamp);
}

// Changes one byte of the served file `path`: the first character after `marker` becomes
// another hexadecimal digit.
void change_one_byte(const fs::path& path, std::string_view marker) {
  std::string text = read_file(path);
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << marker << " in " << text;
  char& c = text[at + marker.size()];
  c = c == '1' ? '2' : '1';
  write_file(path, text);
}

// The signing launcher in its installed place, and an origin that publishes signed by the first
// key and names that same launcher; each test publishes what it needs.
class SignedRelease : public hm_testing::InstalledLauncherTest {
 protected:
  SignedRelease()
      : InstalledLauncherTest(
            {.program = HM_LAUNCHER_SIGNING, .install_root = "install", .publish = false}) {
    origin_.sign_with(key("first"));
  }

  bool publish(const BuildFiles& files, std::string_view version,
               std::optional<fs::path> launcher = std::nullopt) {
    return origin_.publish(files, version, "stable", launcher.value_or(bundle_));
  }

  fs::path served(std::string_view path) const {
    return origin_.served() / std::string(path.substr(1));
  }

  // Where the served document `path`'s signature is, for its bytes as they are now.
  std::string signature(std::string_view path) const {
    return signature_of(origin_.served(), path);
  }
  // The text of a pointer refused, as the log has it.
  std::string refused_line(const std::string& why) const {
    return fmt::format("ERROR hollowmere_launcher::flow] {} offers a pointer that is refused: {}\n",
                       origin_.address(), why);
  }
  // Runs the publishing tool itself; whether it succeeded.
  bool run_publish(std::vector<std::string> arguments) {
    const auto done = hm_testing::run_program(HM_PUBLISH, arguments);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    return done.status == 0;
  }
  // Signs the served manifest of `version` with the first key by the tool's own code, as it
  // stands: for releases the tool itself would not sign, whose launcher trusts no key.
  void sign_manifest(std::string_view version) {
    const std::string document = manifest(version).substr(1);
    const std::string bytes = read_file(served(manifest(version)));
    const auto store = hm_publish::folder_store(origin_.served());
    const auto signers = hm_publish::Signers::load(std::vector{key("first")});
    ASSERT_TRUE(signers) << signers.error().to_string();
    hm_wire::SignatureFile file{
        .statement = {.document = document, .sha256 = hm_wire::Digest::of_bytes(bytes)}};
    ASSERT_TRUE(hm_publish::sign_with(file, *signers));
    const auto written = hm_publish::write_signature(*store, document, bytes, file, *signers);
    ASSERT_TRUE(written) << written.error().to_string();
  }

  // Installs `files` as `version` with a run to the end, which starts the game.
  void install(const BuildFiles& files, std::string_view version) {
    const auto done = run();
    ASSERT_EQ(done.status, 0) << done.log;
    ASSERT_EQ(game_files(root()), files);
    ASSERT_THAT(done.log, HasSubstr(fmt::format("the stable channel offers {}", version)));
    game_output(++starts_);
  }

  hm_testing::FailureButtons buttons() { return {*x_, *launcher_}; }

  const fs::path bundle_ = make_bundle(dir_ / "bundle", "");
  int starts_ = 0;
};

bool asks_for_blobs(const std::vector<std::string>& requests) {
  return std::ranges::any_of(requests, [](const std::string& path) {
    return path.starts_with("/blob/") || path.starts_with("/download/");
  });
}

// Rotation without a flag day: a release signed by either trusted key installs, and one signed
// by a key the launcher does not trust is refused at its pointer, so the install as it stands
// starts.
TEST_F(SignedRelease, EitherTrustedKeyInstallsAndAnUntrustedOneIsRefused) {
  ASSERT_TRUE(publish(release_, kFirst));
  const auto first = run();
  ASSERT_EQ(first.status, 0) << first.log;
  EXPECT_EQ(game_files(root()), release_);
  EXPECT_THAT(first.log,
              HasSubstr(fmt::format("INFO  hollowmere_launcher] releases must be signed by one of "
                                    "the keys {}, {}\n",
                                    key_id("first"), key_id("second"))));
  EXPECT_THAT(first.requests, Contains(signature(kPointer)));
  EXPECT_THAT(first.requests, Contains(signature(manifest(kFirst))));
  EXPECT_THAT(first.log, HasSubstr(fmt::format("{} is signed by key {}, serial 1, until ", kPointer,
                                               key_id("first"))));
  game_output(++starts_);

  BuildFiles next = release_;
  next["Game/Data/level-0/added.bin"] = "signed by the second key";
  for (auto& [path, content] : next) {
    if (path != SampleOrigin::kGame) {
      content += "changed";
      break;
    }
  }
  origin_.sign_with(key("second"));
  ASSERT_TRUE(publish(next, kSecond));
  ASSERT_NO_FATAL_FAILURE(install(next, kSecond));

  // Another maker's release, and so another maker's launcher, which trusts their key.
  origin_.sign_with(key("untrusted"));
  BuildFiles third = next;
  third["Game/Data/level-1/untrusted.bin"] = "signed by a key nobody trusts";
  const fs::path theirs = dir_ / "theirs/hollowmere-launcher";
  write_file(theirs, "#!/bin/sh\n" + hm_wire::launcher_keys_record(hm_wire::Trust(
                                         {*hm_wire::PublicKey::parse(public_key("untrusted"))})));
  ASSERT_TRUE(publish(third, kThird, hm_testing::make_bundle(dir_ / "theirs", theirs, "")));
  const auto refused = run();
  EXPECT_EQ(refused.status, 0) << refused.log;
  EXPECT_THAT(refused.log, HasSubstr(refused_line(fmt::format(
                               "{} is signed by key {}, which is not among the trusted keys ({}, "
                               "{})",
                               kPointer, key_id("untrusted"), key_id("first"), key_id("second")))));
  EXPECT_THAT(refused.log, Not(HasSubstr("was not reached")));
  EXPECT_THAT(refused.log, HasSubstr("no release was offered and the install is whole"));
  EXPECT_THAT(refused.requests, Not(Contains(manifest(kThird))));
  EXPECT_FALSE(asks_for_blobs(refused.requests));
  EXPECT_EQ(game_files(root()), next);
  game_output(++starts_);
}

// One byte changed in a pointer, a manifest or either signature is refused with a text naming
// the document and why. A pointer refused is an origin that offers nothing, so the whole install
// starts; a manifest refused fails the update before any download, and "Play anyway" starts the
// install as it stands. With the honest documents back, the update goes on.
TEST_F(SignedRelease, ADocumentOrSignatureChangedByOneByteIsRefused) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));
  const std::string first = key_id("first");
  BuildFiles next = release_;
  next["Game/Data/level-2/next.bin"] = "the next release";

  struct Case {
    std::string name;
    std::function<void()> change;
    bool pointer;                        // whether the pointer is refused (else the manifest)
    std::function<std::string()> error;  // worked out once the change is made
  };
  ASSERT_TRUE(publish(next, kSecond));
  const std::string pointer_sig = signature(kPointer);
  const std::string manifest_sig = signature(manifest(kSecond));
  const auto not_signed = [&](std::string document) {
    return [&, document] {
      return fmt::format("{} is not signed: {} is not there", document, signature(document));
    };
  };
  const auto text = [](std::string error) { return [error] { return error; }; };
  const std::vector<Case> cases = {
      {"a pointer's total", [&] { change_one_byte(served(kPointer), "\"total_bytes\": "); }, true,
       not_signed(std::string(kPointer))},
      {"a pointer's signature", [&] { change_one_byte(served(pointer_sig), first + " "); }, true,
       text(fmt::format("{} does not match its signature by key {}", kPointer, first))},
      {"a pointer's serial", [&] { change_one_byte(served(pointer_sig), "serial: "); }, true,
       text(fmt::format("{} does not match its signature by key {}", kPointer, first))},
      {"a pointer's signature file",
       [&] { change_one_byte(served(pointer_sig), "hollowmere-signature: "); }, true,
       text(fmt::format("{} is not a signature: its first line is not "
                        "\"hollowmere-signature: 2\"",
                        pointer_sig))},
      {"a manifest's first digest",
       [&] { change_one_byte(served(manifest(kSecond)), "\"sha256\": \""); }, false,
       not_signed(manifest(kSecond))},
      {"a manifest's key id", [&] { change_one_byte(served(manifest_sig), "ed25519: "); }, false,
       text(fmt::format("{} is signed by key ", manifest(kSecond)))},
      {"a manifest without its signature", [&] { fs::remove(served(manifest_sig)); }, false,
       not_signed(manifest(kSecond))},
  };
  std::map<fs::path, std::string> honest;
  for (const std::string& path :
       {std::string(kPointer), pointer_sig, manifest(kSecond), manifest_sig}) {
    honest[served(path)] = read_file(served(path));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, bytes] : honest) write_file(path, bytes);
    c.change();
    const std::string error = c.error();
    if (c.pointer) {
      const auto done = run();
      EXPECT_EQ(done.status, 0) << done.log;
      EXPECT_THAT(done.log, HasSubstr(refused_line(error)));
      EXPECT_THAT(done.requests, Not(Contains(manifest(kSecond))));
      EXPECT_FALSE(asks_for_blobs(done.requests));
    } else {
      const auto asked = origin_.requests().size();
      LauncherProcess& launcher = start();
      ASSERT_TRUE(launcher.wait_for_log("ERROR hollowmere_launcher::flow] " + error));
      ASSERT_TRUE(buttons().choose(1, "Play anyway"));
      EXPECT_EQ(launcher.wait(), 0) << launcher.log();
      const auto requests = origin_.requests();
      EXPECT_FALSE(
          asks_for_blobs({requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end()}));
    }
    EXPECT_EQ(game_files(root()), release_);
    EXPECT_FALSE(fs::exists(root() / ".staging"));
    game_output(++starts_);
  }

  for (const auto& [path, bytes] : honest) write_file(path, bytes);
  ASSERT_NO_FATAL_FAILURE(install(next, kSecond));
}

// A keyed launcher with nothing installed and an origin that signs nothing has nothing it may
// start: it says why, and offers only "Try again".
TEST_F(SignedRelease, AnUnsignedOriginIsRefusedWhenNothingIsInstalled) {
  origin_.sign_with(std::nullopt);
  ASSERT_TRUE(publish(release_, kFirst));
  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format("ERROR hollowmere_launcher::flow] {} is not signed: {} is not there, and this "
                  "machine has no install to start instead\n",
                  kPointer, signature(kPointer))));
  ASSERT_TRUE(buttons().wait_for(0));
  EXPECT_FALSE(buttons().drawn(1)) << "Play anyway is offered with nothing installed";
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1);
  EXPECT_FALSE(fs::exists(root() / "Game"));
  EXPECT_FALSE(asks_for_blobs(origin_.requests()));
}

// The launcher built without keys reads a signed origin exactly as an unsigned one, and asks
// for no signature file: only the pointer, the manifest and the blobs (counted in the server's
// access log).
TEST_F(SignedRelease, ALauncherWithoutKeysNeverAsksForASignature) {
  install_program(HM_LAUNCHER);
  // Naming the plain launcher, and so signed after the publish: the tool signs no release whose
  // launcher trusts none of its keys.
  origin_.sign_with(std::nullopt);
  ASSERT_TRUE(origin_.publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(sign_manifest(kFirst));
  ASSERT_TRUE(
      run_publish({"promote", "--out", origin_.served().native(), "--channel", "stable",
                   "--version", std::string(kFirst), "--signing-key", key("first").native()}));
  ASSERT_TRUE(fs::exists(served(signature(kPointer))));
  ASSERT_TRUE(fs::exists(served(signature(manifest(kFirst)))));
  const auto done = run();
  ASSERT_EQ(done.status, 0) << done.log;
  EXPECT_EQ(game_files(root()), release_);
  EXPECT_THAT(done.log, Not(HasSubstr("signed")));
  std::size_t blobs = 0;
  for (const auto& path : done.requests) {
    EXPECT_FALSE(path.ends_with(".sig")) << path;
    blobs += path.starts_with("/blob/");
  }
  EXPECT_GT(blobs, 0u);
  EXPECT_EQ(done.requests.size(), blobs + 2) << ::testing::PrintToString(done.requests);
  EXPECT_THAT(done.requests, Contains(std::string(kPointer)));
  EXPECT_THAT(done.requests, Contains(manifest(kFirst)));
}

// A signed release that names a new launcher swaps it in, and the new launcher starts the game.
// The same kind of release with its launcher digest altered, and so no valid signature, is
// refused before anything is downloaded.
TEST_F(SignedRelease, ASignedLauncherSwapsAndAnAlteredOneIsRefusedBeforeAnyDownload) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));

  const fs::path newer = make_bundle(dir_ / "newer", "\nbuild stamp: newer\n");
  ASSERT_TRUE(publish(release_, kSecond, newer));
  const auto swapped = run();
  ASSERT_EQ(swapped.status, 0) << swapped.log;
  EXPECT_THAT(game_output(++starts_), HasSubstr("cwd: "));
  EXPECT_EQ(read_file(layout_.executable), read_file(newer / "Contents/MacOS/hollowmere-launcher"));
  EXPECT_THAT(read_file(log_file()),
              HasSubstr("the launcher that replaces this one has been started"));

  // A release naming yet another launcher, its manifest then altered to name a launcher of an
  // attacker's choosing, whose blob the origin serves too.
  const fs::path hostile = make_bundle(dir_ / "hostile", "\nbuild stamp: hostile\n");
  ASSERT_TRUE(publish(release_, kThird, make_bundle(dir_ / "newest", "\nbuild stamp: newest\n")));
  const std::string hostile_bytes = read_file(hostile / "Contents/MacOS/hollowmere-launcher");
  const auto hostile_digest = hm_wire::Digest::of_bytes(hostile_bytes).to_string();
  write_file(origin_.served() / "blob" / hostile_digest, hostile_bytes);
  const fs::path document = served(manifest(kThird));
  std::string text = read_file(document);
  const auto at = text.find("\"launcher\"");
  ASSERT_NE(at, std::string::npos);
  const auto digest_at = text.find("\"sha256\": \"", at) + 11;
  text.replace(digest_at, 64, hostile_digest);
  write_file(document, text);

  const auto asked = origin_.requests().size();
  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format("ERROR hollowmere_launcher::flow] {} is not signed: {} is not there\n",
                  manifest(kThird), signature(manifest(kThird)))));
  ASSERT_TRUE(buttons().choose(1, "Play anyway"));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  const auto requests = origin_.requests();
  EXPECT_FALSE(
      asks_for_blobs({requests.begin() + static_cast<std::ptrdiff_t>(asked), requests.end()}));
  EXPECT_EQ(read_file(layout_.executable), read_file(newer / "Contents/MacOS/hollowmere-launcher"));
  game_output(++starts_);
}

// An older pointer served again with its own signature (which is still good) is refused: its
// serial is below the one taken. The maker's own move back to an older release is a new pointer
// with a higher serial, and is taken.
TEST_F(SignedRelease, AnOlderPointerServedAgainIsRefusedAndAMoveBackIsTaken) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));
  const std::string old_pointer = read_file(served(kPointer));
  const std::string old_signature = signature(kPointer);
  BuildFiles next = release_;
  next["Game/Data/level-3/next.bin"] = "the second release";
  ASSERT_TRUE(publish(next, kSecond));
  ASSERT_NO_FATAL_FAILURE(install(next, kSecond));
  EXPECT_THAT(read_file(root() / "signatures.json"), HasSubstr("\"serial\": 2"));

  // The replay: the first pointer's bytes, whose signature the origin still holds.
  const std::string new_pointer = read_file(served(kPointer));
  write_file(served(kPointer), old_pointer);
  ASSERT_EQ(signature(kPointer), old_signature);
  const auto replayed = run();
  EXPECT_EQ(replayed.status, 0) << replayed.log;
  EXPECT_THAT(replayed.log,
              HasSubstr(refused_line(fmt::format(
                  "{} is signed with serial 1, below serial 2 already taken from this origin: an "
                  "older pointer is being served again",
                  kPointer))));
  EXPECT_THAT(replayed.requests, Not(Contains(manifest(kFirst))));
  EXPECT_FALSE(asks_for_blobs(replayed.requests));
  EXPECT_EQ(game_files(root()), next);
  game_output(++starts_);

  // The maker moves the channel back on purpose.
  write_file(served(kPointer), new_pointer);
  ASSERT_TRUE(
      run_publish({"promote", "--out", origin_.served().native(), "--channel", "stable",
                   "--version", std::string(kFirst), "--signing-key", key("first").native()}));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));
  EXPECT_THAT(read_file(root() / "signatures.json"), HasSubstr("\"serial\": 3"));
}

// A pointer past its expiry is refused, and the install as it stands starts; the channel signed
// again as it stands (sign --channel) is taken.
TEST_F(SignedRelease, AnExpiredPointerIsRefusedUntilTheChannelIsSignedAgain) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));

  // Signed again by the tool's own code as if two days ago, for a day.
  const auto store = hm_publish::folder_store(origin_.served());
  hm_publish::SignOptions expired;
  expired.channel = hm_wire::Channel::Stable;
  expired.signing_keys = {key("first")};
  expired.expires = std::chrono::days(1);
  const auto signed_before = hm_publish::sign_pointer(
      expired, *store,
      hm_wire::Timestamp(hm_wire::Timestamp::now().seconds() - std::chrono::days(2)));
  ASSERT_TRUE(signed_before) << signed_before.error().to_string();
  const auto refused = run();
  EXPECT_EQ(refused.status, 0) << refused.log;
  EXPECT_THAT(refused.log,
              HasSubstr(refused_line(fmt::format("{}'s signature expired at {}", kPointer,
                                                 signed_before->statement.expires->to_string()))));
  EXPECT_THAT(refused.log, HasSubstr("no release was offered and the install is whole"));
  EXPECT_EQ(game_files(root()), release_);
  game_output(++starts_);

  ASSERT_TRUE(run_publish({"sign", "--out", origin_.served().native(), "--channel", "stable",
                           "--signing-key", key("first").native()}));
  const auto taken = run();
  EXPECT_EQ(taken.status, 0) << taken.log;
  EXPECT_THAT(taken.log, HasSubstr(fmt::format("{} is signed by key {}, serial 3, until ", kPointer,
                                               key_id("first"))));
  EXPECT_THAT(taken.log, HasSubstr("which is what the stable channel offers; starting it"));
  game_output(++starts_);
}

// A folder store that fails to rename the channel's pointer into place: a publish stopped after
// its signature went up and before the pointer moved.
class PointerRenameFails : public hm_platform::ForwardingFileService {
 public:
  explicit PointerRenameFails(fs::path pointer)
      : ForwardingFileService(hm_platform::system_files()), pointer_(std::move(pointer)) {}
  hm_core::Result<void> rename(const fs::path& from, const fs::path& to) override {
    if (to == pointer_) return hm_core::fail("the disk is full (on purpose)");
    return ForwardingFileService::rename(from, to);
  }

 private:
  fs::path pointer_;
};

TEST_F(SignedRelease, APublishStoppedBetweenTheSignatureAndThePointerLeavesTheChannelAsItWas) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));
  const std::string pointer = read_file(served(kPointer));
  const std::string pointer_signature = read_file(served(signature(kPointer)));

  BuildFiles next = release_;
  next["Game/Data/level-4/next.bin"] = "a release whose publish stops";
  const fs::path build = dir_ / "build";
  for (const auto& [path, content] : next) write_file(build / path, content);
  fs::permissions(build / SampleOrigin::kGame, fs::perms(0755));
  hm_publish::Options options{.build = build,
                              .game = *hm_wire::RelativePath::parse(SampleOrigin::kGame),
                              .version = *hm_core::Version::parse(kSecond),
                              .out = origin_.served(),
                              .launcher = bundle_,
                              .signing_keys = {key("first")}};
  {
    PointerRenameFails fails(served(kPointer));
    hm_platform::ScopedFileService scoped(fails);
    const auto stopped = hm_publish::publish(options);
    ASSERT_FALSE(stopped);
    EXPECT_THAT(stopped.error().to_string(), HasSubstr("the disk is full (on purpose)"));
  }
  // The new release's signatures are there beside their documents' bytes; the pointer and its
  // signature are as they were.
  EXPECT_EQ(read_file(served(kPointer)), pointer);
  EXPECT_EQ(read_file(served(signature(kPointer))), pointer_signature);
  const auto as_before = run();
  EXPECT_EQ(as_before.status, 0) << as_before.log;
  EXPECT_THAT(
      as_before.log,
      HasSubstr(fmt::format("the install is {}, which is what the stable channel offers", kFirst)));
  EXPECT_THAT(as_before.log, Not(HasSubstr("refused")));
  game_output(++starts_);

  // Run again, the publish finishes, and the channel moves.
  ASSERT_TRUE(hm_publish::publish(options));
  ASSERT_NO_FATAL_FAILURE(install(next, kSecond));
}

// During a rotation a document carries both makers' signatures, and a launcher that trusts
// either key alone installs from it.
TEST_F(SignedRelease, ADocumentSignedByBothKeysInstallsWithALauncherTrustingEither) {
  origin_.sign_with_each({key("first"), key("second")});
  const struct {
    const char* name;
    fs::path program;
    std::string version;
    std::string channel;
  } launchers[] = {{"the first key alone", HM_LAUNCHER_FIRST_KEY, std::string(kFirst), "stable"},
                   {"the second key alone", HM_LAUNCHER_SECOND_KEY, std::string(kSecond), "test"}};
  for (const auto& l : launchers) {
    SCOPED_TRACE(l.name);
    // Each release names the launcher that installs it, so neither replaces itself.
    const fs::path bundle = hm_testing::make_bundle(dir_ / l.channel, l.program, "");
    ASSERT_TRUE(origin_.publish(release_, l.version, l.channel, bundle));
    const fs::path install_root = dir_ / ("install-" + l.channel);
    const auto layout = hm_update::InstallLayout::bundled(install_root, install_root);
    fs::create_directories(layout.executable.parent_path());
    fs::copy_file(l.program, layout.executable);
    const auto done = hm_testing::run_program(layout.executable,
                                              {"--install-root", install_root.native(), "--origin",
                                               origin_.address(), "--channel", l.channel},
                                              run_environment());
    ASSERT_EQ(done.status, 0) << read_file(layout.root / "logs/hollowmere-launcher.log");
    EXPECT_EQ(game_files(layout.root), release_);
    EXPECT_THAT(read_file(layout.root / "logs/hollowmere-launcher.log"),
                Not(HasSubstr("replacing this launcher")));
    hm_testing::game_output(layout.root / "logs/hollowmere.log", 1);
  }
}

// A launcher that trusts keys, served a signed release whose launcher trusts none (the plain
// build, which checks no signature and so would take any release after it), refuses it before
// the swap with the whole reason: it stays the launcher it was, leaves no scratch folder, and
// "Play anyway" starts the install as a failed self-update does. The tool would never sign such
// a release, so it is put together here as an older tool left it: published unsigned, its
// manifest signed beside it, then promoted with the key.
TEST_F(SignedRelease, AKeyedLauncherNeverReplacesItselfWithOneThatTrustsNoneOfItsKeys) {
  ASSERT_TRUE(publish(release_, kFirst));
  ASSERT_NO_FATAL_FAILURE(install(release_, kFirst));
  const std::string installed = read_file(layout_.executable);

  const fs::path keyless = hm_testing::make_bundle(dir_ / "keyless", HM_LAUNCHER, "\nkeyless\n");
  BuildFiles next = release_;
  next["Game/Data/level-3/next.bin"] = "the release whose launcher trusts no key";
  origin_.sign_with(std::nullopt);
  ASSERT_TRUE(origin_.publish(next, kSecond, "test", keyless));
  const std::string manifest_bytes = read_file(served(manifest(kSecond)));
  ASSERT_NO_FATAL_FAILURE(sign_manifest(kSecond));
  ASSERT_TRUE(run_publish({"promote", "--out", origin_.served().native(), "--channel", "stable",
                           "--from", "test", "--signing-key", key("first").native()}));

  const std::string bootstrap =
      nlohmann::json::parse(manifest_bytes).at("bootstrap").at("sha256").get<std::string>();
  LauncherProcess& launcher = start();
  ASSERT_TRUE(launcher.wait_for_log(fmt::format(
      "ERROR hollowmere_launcher::flow] the new launcher from {} trusts none of this launcher's "
      "keys ({}, {}): it trusts no key\n",
      (root() / ".staging" / bootstrap).native(), key_id("first"), key_id("second"))));
  ASSERT_TRUE(buttons().choose(1, "Play anyway"));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  EXPECT_THAT(game_output(++starts_), HasSubstr("cwd: "));
  EXPECT_EQ(read_file(layout_.executable), installed);
  EXPECT_EQ(game_files(root()), next);
  for (const auto& entry : fs::directory_iterator(layout_.bundle->parent_path())) {
    const std::string name = entry.path().filename().native();
    EXPECT_FALSE(name.starts_with(".hollowmere-update-")) << name;
    EXPECT_NE(name, "Hollowmere.app.old");
  }
  EXPECT_THAT(read_file(log_file()), Not(HasSubstr("the launcher that replaces this one")));
}

// Publishing with a signing key refuses, before it writes anything, a release whose launcher
// does not trust that key: the bundle built beside the tool (which trusts no key), a keyless one
// given, and one that trusts other keys. The origin folder is not even made; a dry run is held to
// the same.
TEST(SignedPublish, RefusesALauncherThatDoesNotTrustTheKeyAndWritesNothing) {
  TempDir dir;
  write_file(dir / "build/Game/hollowmere", "#!/bin/sh\necho the game\n");
  fs::permissions(dir / "build/Game/hollowmere", fs::perms(0755));
  const fs::path beside = fs::path(HM_PUBLISH).parent_path() / "Hollowmere.app";
  const fs::path keyless = hm_testing::make_bundle(dir / "keyless", HM_LAUNCHER, "");
  const fs::path others = hm_testing::make_bundle(dir / "others", HM_LAUNCHER_SIGNING, "");
  const auto refusal = [&](const fs::path& app, const std::string& trusts) {
    return fmt::format(
        "hollowmere-publish: the launcher {} {}, and a release signed with key {} must name a "
        "launcher that trusts it: build one with {} among its -DHM_TRUSTED_KEYS and give its "
        "bundle with --launcher\n",
        app.native(), trusts, key_id("untrusted"), public_key("untrusted"));
  };
  const std::vector<std::string> untrusted = {"untrusted"};
  const struct {
    std::string what;
    std::optional<fs::path> launcher;
    std::vector<std::string> keys;
    bool dry_run;
    std::string error;
  } cases[] = {
      {"the bundle beside the tool", std::nullopt, untrusted, false,
       refusal(beside, "trusts no key")},
      {"a keyless bundle", keyless, untrusted, false, refusal(keyless, "trusts no key")},
      {"a keyless bundle, dry run", keyless, untrusted, true, refusal(keyless, "trusts no key")},
      {"a bundle of other keys", others, untrusted, false,
       refusal(others,
               fmt::format("trusts only the keys {}, {}", key_id("first"), key_id("second")))},
      {"a keyless bundle, signed with two keys",
       keyless,
       {"first", "second"},
       false,
       fmt::format("hollowmere-publish: the launcher {} trusts no key, and a release signed with "
                   "keys {}, {} must name a launcher that trusts one of them: build one with one "
                   "of their public keys among its -DHM_TRUSTED_KEYS and give its bundle with "
                   "--launcher\n",
                   keyless.native(), key_id("first"), key_id("second"))},
      // A folder without the executable is refused as every publish refuses it.
      {"no bundle at all", dir / "build", untrusted, false,
       "hollowmere-publish: " + (dir / "build").native() +
           " is no launcher bundle: it has no executable file at "
           "Contents/MacOS/hollowmere-launcher\n"},
  };
  const fs::path origin = dir / "origin";
  const auto arguments = [&](const std::optional<fs::path>& launcher,
                             const std::vector<std::string>& keys) {
    std::vector<std::string> all = {
        "--build",   (dir / "build").native(), "--game", "Game/hollowmere",
        "--version", std::string(kFirst),      "--out",  origin.native()};
    if (launcher) all.insert(all.end(), {"--launcher", launcher->native()});
    for (const std::string& name : keys) all.insert(all.end(), {"--signing-key", key(name)});
    return all;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto given = arguments(c.launcher, c.keys);
    if (c.dry_run) given.push_back("--dry-run");
    const auto refused = hm_testing::run_program(HM_PUBLISH, given);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_EQ(refused.err, c.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(origin)));
  }

  // A bundle that trusts one of the keys is published and signed.
  const auto published =
      hm_testing::run_program(HM_PUBLISH, arguments(others, {"untrusted", "second"}));
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_TRUE(fs::exists(origin / "channel/stable/macos-arm64.json"));
}

}  // namespace
