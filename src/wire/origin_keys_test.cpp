/*
 * Checks the functions that spell the origin's keys together with the ones that read keys back.
 * The first test compares built keys with literal text, and the second feeds built keys to the
 * readers, so a change made to a builder and its reader alike still fails in the first. The third
 * gives the readers near misses and expects nullopt, and the last sorts keys into pointers and
 * signatures. One digest and its hex text, made at namespace scope, serve all four tests.
 */
#include "wire/origin_keys.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace hm_wire {
namespace {

using hm_core::Platform;

const Digest kDigest = Digest::of_bytes("blob contents");
// Initialisation within one file runs in order of definition, so kDigest is ready when this reads
// it.
const std::string kHex = kDigest.to_string();

// Only for literals known to parse, since the result is dereferenced without a check.
hm_core::Version version(std::string_view text) { return *hm_core::Version::parse(text); }

TEST(OriginKeys, EachKeyIsSpelledAsLaunchersAskForIt) {
  EXPECT_EQ(pointer_key(Channel::Stable, Platform::MacosArm64), "channel/stable/macos-arm64.json");
  EXPECT_EQ(pointer_key(Channel::Test, Platform::MacosArm64), "channel/test/macos-arm64.json");
  EXPECT_EQ(manifest_key(Platform::MacosArm64, version("2026.09.18.1")),
            "release/macos-arm64/2026.09.18.1.json");
  EXPECT_EQ(blob_key(kDigest), "blob/" + kHex);
  EXPECT_EQ(chunk_index_key(kDigest), "chunks/" + kHex);
  EXPECT_EQ(download_key(*BootstrapName::parse("Hollowmere.zip")), "download/Hollowmere.zip");
  // The digest stands between the document's whole key and ".sig", so the signature's key changes
  // whenever the document's bytes do.
  EXPECT_EQ(signature_key("channel/stable/macos-arm64.json", kDigest),
            "channel/stable/macos-arm64.json." + kHex + ".sig");
}

TEST(OriginKeys, EveryKeyReadsBackAsWhatMadeIt) {
  const auto pointer = pointer_of(pointer_key(Channel::Test, Platform::MacosArm64));
  // ASSERT ends the test here, before an empty optional would be dereferenced below.
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->first, Channel::Test);
  EXPECT_EQ(pointer->second, Platform::MacosArm64);

  const auto manifest = manifest_of(manifest_key(Platform::MacosArm64, version("2026.09.18.1")));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->first, Platform::MacosArm64);
  EXPECT_EQ(manifest->second, version("2026.09.18.1"));

  // An empty optional compares unequal to a digest, so these two need no ASSERT first.
  EXPECT_EQ(blob_of(blob_key(kDigest)), kDigest);
  EXPECT_EQ(chunk_index_of(chunk_index_key(kDigest)), kDigest);
  const auto download = download_of("download/Hollowmere.zip");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->str(), "Hollowmere.zip");

  const std::string manifest_text = manifest_key(Platform::MacosArm64, version("2026.09.18.1"));
  EXPECT_EQ(signed_document_of(signature_key(manifest_text, kDigest)), manifest_text);
  // The first form has no digest: ".sig" directly follows the document's key.
  EXPECT_EQ(first_form_signed_of(manifest_text + ".sig"), manifest_text);
}

// A listing holds whatever the origin's folder holds: anything not of a key's exact shape is
// none of it, so prune never takes it for something it may delete.
TEST(OriginKeys, KeysOfAnyOtherShapeReadBackAsNothing) {
  for (const std::string_view key :
       {"channel/stable/macos-arm64.json.sig", "channel/beta/macos-arm64.json",
        "channel/stable/linux.json", "channel/stable-macos-arm64.json",
        "channel/stable/macos-arm64", "Channel/stable/macos-arm64.json",
        "release/macos-arm64/2026.09.18.1.json"}) {
    EXPECT_EQ(pointer_of(key), std::nullopt) << key;
  }
  // In turn: a suffix too many, a version that does not parse, no platform, an unknown platform,
  // and a pointer's key.
  for (const std::string_view key :
       {"release/macos-arm64/2026.09.18.1.json.sig", "release/macos-arm64/v1.json",
        "release/2026.09.18.1.json", "release/linux/2026.09.18.1.json",
        "channel/stable/macos-arm64.json"}) {
    EXPECT_EQ(manifest_of(key), std::nullopt) << key;
  }
  // Uppercase digits spell the same digest but are another key, so the readers must refuse them.
  const std::string upper = [] {
    std::string text = kHex;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  for (const std::string& key : {"blob/" + kHex.substr(1), "blob/" + upper, "blob/" + kHex + "/x",
                                 "blobs/" + kHex, std::string("blob/")}) {
    EXPECT_EQ(blob_of(key), std::nullopt) << key;
  }
  for (const std::string& key : {"chunks/" + kHex.substr(1), "chunks/" + upper,
                                 "chunks/" + kHex + ".idx", "blob/" + kHex, "chunk/" + kHex}) {
    EXPECT_EQ(chunk_index_of(key), std::nullopt) << key;
  }
  for (const std::string_view key : {"download/", "download/../Hollowmere.zip", "blob/x.zip"}) {
    EXPECT_EQ(download_of(key), std::nullopt) << key;
  }
  // In turn: no document, no dot before the digest, a digest one digit short, no ".sig", and no
  // digest.
  for (const std::string& key :
       {"." + kHex + ".sig", "channel/stable/macos-arm64.json" + kHex + ".sig",
        "channel/stable/macos-arm64.json." + kHex.substr(1) + ".sig",
        "channel/stable/macos-arm64.json." + kHex,
        std::string("channel/stable/macos-arm64.json.sig")}) {
    EXPECT_EQ(signed_document_of(key), std::nullopt) << key;
  }
  EXPECT_EQ(first_form_signed_of("release/macos-arm64/2026.09.18.1.json"), std::nullopt);
}

TEST(OriginKeys, PointersAndSignaturesAreTheKeysThatMove) {
  EXPECT_TRUE(is_pointer("channel/stable/macos-arm64.json"));
  // A pointer's signature counts as a pointer too, so the two kinds overlap.
  EXPECT_TRUE(is_pointer("channel/stable/macos-arm64.json." + kHex + ".sig"));
  EXPECT_FALSE(is_pointer("release/macos-arm64/2026.09.18.1.json"));
  // "channel/" counts at the start of a key, not further in.
  EXPECT_FALSE(is_pointer("blob/channel/x"));
  EXPECT_TRUE(is_signature("release/macos-arm64/2026.09.18.1.json." + kHex + ".sig"));
  EXPECT_TRUE(is_signature("release/macos-arm64/2026.09.18.1.json.sig"));
  EXPECT_FALSE(is_signature("release/macos-arm64/2026.09.18.1.json"));
}

}  // namespace
}  // namespace hm_wire
