/*
 * Tests the serial record through real files in a temporary folder, and the admission check
 * through fixed times and serials. The record is filled, written and read back, then fed texts
 * that must be refused; the admission cases sit on both sides of each limit.
 */
#include "update/serial_record.hpp"

#include <gtest/gtest.h>

#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"

namespace hm_update {
namespace {

using hm_testing::must;
using hm_testing::TempDir;
using hm_testing::write_file;
constexpr auto kMac = hm_core::Platform::MacosArm64;

// The same origin, channel and platform are taken with 5, 5, 3 and 9, so only the first and last
// change the record. The other channel and the other origin start afresh, and accept 2 and 1
// although 5 is already held elsewhere.
TEST(SerialRecord, RemembersTheHighestSerialPerOriginChannelAndPlatform) {
  TempDir dir;
  const auto layout = InstallLayout::bundled(dir.path(), dir.path());
  SerialRecord record = must(SerialRecord::read(layout));  // none yet
  EXPECT_TRUE(record.entries().empty());
  EXPECT_TRUE(record.take("https://a", Channel::Stable, kMac, 5));
  EXPECT_FALSE(record.take("https://a", Channel::Stable, kMac, 5));
  EXPECT_FALSE(record.take("https://a", Channel::Stable, kMac, 3));
  EXPECT_TRUE(record.take("https://a", Channel::Test, kMac, 2));
  EXPECT_TRUE(record.take("https://b", Channel::Stable, kMac, 1));
  EXPECT_TRUE(record.take("https://a", Channel::Stable, kMac, 9));
  must(record.write(layout));
  const SerialRecord back = must(SerialRecord::read(layout));
  // Compares whole entries in order, so writing and reading must keep the sequence as well as the
  // values.
  EXPECT_EQ(back.entries(), record.entries());
  EXPECT_EQ(back.highest("https://a", Channel::Stable, kMac), 9u);
  EXPECT_EQ(back.highest("https://a", Channel::Test, kMac), 2u);
  // A serial taken for one platform must not show up for another of the same origin and channel.
  EXPECT_EQ(back.highest("https://a", Channel::Stable, hm_core::Platform::WindowsX64),
            std::nullopt);
  EXPECT_EQ(back.highest("https://c", Channel::Stable, kMac), std::nullopt);
}

TEST(SerialRecord, AnythingButARecordOfSchema1IsAnErrorNamingTheFile) {
  TempDir dir;
  const auto layout = InstallLayout::bundled(dir.path(), dir.path());
  // Valid by itself; the case that lists it twice fails only because of the repetition.
  const std::string entry =
      R"({"origin": "https://a", "channel": "stable", "platform": "macos-arm64", "serial": 4})";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // after "reading {path}: "
  } cases[] = {
      {"cut short", R"({"schema": 1, "serials": [)", ""},
      {"schema 2", R"({"schema": 2, "serials": []})",
       "it is of schema 2, and this launcher reads schema 1"},
      {"a serial of 0",
       R"({"schema": 1, "serials": [{"origin": "o", "channel": "stable", "platform": "macos-arm64", "serial": 0}]})",
       "a serial is at least 1"},
      {"an entry twice", R"({"schema": 1, "serials": [)" + entry + ", " + entry + "]}",
       "it gives stable macos-arm64 of https://a twice"},
      {"no serials", R"({"schema": 1})", "missing field `serials`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so every text goes through the full read and not just
    // parse.
    write_file(layout.signature_record(), c.text);
    const auto read = SerialRecord::read(layout);
    // Stops the test here if the read succeeds, as there would be no error to look into below.
    ASSERT_FALSE(read);
    const std::string text = read.error().to_string();
    EXPECT_TRUE(text.starts_with("reading " + layout.signature_record().native() + ": ")) << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
  }
}

TEST(AdmitPointer, RefusesAnExpiredPointerOrOneBelowTheHighestSerial) {
  const auto statement =
      hm_testing::statement_of("channel/stable/macos-arm64.json", "p", 5, "2027-02-01T00:00:00Z");
  const auto at = [](std::string_view text) { return must(Timestamp::parse(text)); };
  const std::string name = "/channel/stable/macos-arm64.json";
  EXPECT_TRUE(admit_pointer(statement, name, std::nullopt, at("2027-01-01T00:00:00Z")));
  // Both limits at once: the serial equals the highest taken, and the time equals the expiry.
  EXPECT_TRUE(admit_pointer(statement, name, 5, at("2027-02-01T00:00:00Z")));
  EXPECT_TRUE(admit_pointer(statement, name, 4, at("2027-01-01T00:00:00Z")));
  // The time is well before the expiry, so only the serial, 5 against 6, can cause the refusal.
  const auto lower = admit_pointer(statement, name, 6, at("2027-01-01T00:00:00Z"));
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().to_string(),
            name +
                " is signed with serial 5, below serial 6 already taken from this origin: an "
                "older pointer is being served again");
  // One second past the expiry, with a serial above the highest taken, so only the time can cause
  // the refusal.
  const auto expired = admit_pointer(statement, name, 4, at("2027-02-01T00:00:01Z"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().to_string(), name + "'s signature expired at 2027-02-01T00:00:00Z");
}

}  // namespace
}  // namespace hm_update
