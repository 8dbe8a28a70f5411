/*
 * Checks the exact text that release values take when assigned into an ordered_json, whose dump
 * keeps the keys in the order they were set.
 */
#include "wire/json_write.hpp"

#include <gtest/gtest.h>

namespace hm_wire {
namespace {

TEST(JsonWrite, ValuesAreStringsOfTheirText) {
  nlohmann::ordered_json json;
  json["version"] = *hm_core::Version::parse("2026.09.18.1");
  json["platform"] = hm_core::Platform::MacosArm64;
  json["channel"] = Channel::Test;
  json["sha256"] = Digest::of_bytes(std::string_view("abc"));
  json["path"] = *RelativePath::parse("Game/Data/levels.pak");
  json["name"] = *BootstrapName::parse("Hollowmere.zip");
  // 14:00 at an offset of +02:00 is written as 12:00 in UTC, so the input's own offset is not
  // kept.
  json["at"] = *Timestamp::parse("2026-09-18T14:00:00+02:00");
  EXPECT_EQ(
      json.dump(),
      R"({"version":"2026.09.18.1","platform":"macos-arm64","channel":"test",)"
      R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
      R"("path":"Game/Data/levels.pak","name":"Hollowmere.zip","at":"2026-09-18T12:00:00Z"})");
}

}  // namespace
}  // namespace hm_wire
