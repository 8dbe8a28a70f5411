/*
 * Checks the durations and the lock against a real folder as the origin. The first test takes
 * texts through parse_duration and back through duration_text, then through parse_command, to see
 * that --wait-lock reaches each writing command's options. The other tests share a fixture with a
 * fresh folder store and a Locking whose messages are collected in `said`, so they can check what
 * the lock told a person as well as which lock objects remain. Age is played by setting file times
 * back, and a lock taken away by deleting its file.
 */
#include "lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "command_line.hpp"
#include "support/release_fixture.hpp"
#include "support/temp_dir.hpp"

namespace hm_publish {
namespace {

namespace fs = std::filesystem;
using hm_testing::must;
using hm_testing::TempDir;
using namespace std::chrono_literals;

// The words need not repeat the text that was read: "120m" becomes 7200 seconds, which is written
// as "2 hours".
TEST(LockDurations, ReadAndWriteAsAPersonDoes) {
  const struct {
    std::string_view text;
    std::chrono::seconds value;
    std::string words;
  } read[] = {{"90s", 90s, "90 seconds"}, {"15m", 15min, "15 minutes"}, {"2h", 2h, "2 hours"},
              {"1m", 1min, "1 minute"},   {"0s", 0s, "0 seconds"},      {"120m", 2h, "2 hours"}};
  for (const auto& c : read) {
    EXPECT_EQ(must(parse_duration(c.text)), c.value) << c.text;
    EXPECT_EQ(duration_text(c.value), c.words) << c.text;
  }
  // Each text fails for its own reason: too short, an unknown unit, a negative number, characters
  // left after the number, or a count above 1,000,000.
  for (std::string_view bad : {"", "5", "m", "5d", "-5m", "1.5h", "5 m", "99999999h"}) {
    auto parsed = parse_duration(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().to_string(),
                ::testing::EndsWith(" is no duration: give a whole number with s, m or h, as "
                                    "90s, 15m or 2h"));
  }

  // Every command that writes takes --wait-lock; the default waits not at all.
  auto wait_of = [](std::vector<std::string_view> arguments) {
    auto command = parse_command(arguments);
    EXPECT_TRUE(command) << command.error().to_string();
    return std::visit(
        [](const auto& options) -> std::chrono::seconds {
          // Commands without locking options give -1s, which cannot be mistaken for the default of
          // 0s.
          if constexpr (requires { options.locking; }) return options.locking.wait;
          return -1s;
        },
        *command);
  };
  EXPECT_EQ(wait_of({"--build", "b", "--game", "g", "--version", "2026.09.18.1", "--out", "o",
                     "--wait-lock", "10m"}),
            10min);
  EXPECT_EQ(wait_of({"promote", "--out", "o", "--channel", "stable", "--from", "test",
                     "--wait-lock=30s"}),
            30s);
  EXPECT_EQ(wait_of({"sign", "--out", "o", "--version", "2026.09.18.1", "--signing-key", "k",
                     "--wait-lock", "1h"}),
            1h);
  EXPECT_EQ(wait_of({"prune", "--out", "o", "--yes", "--wait-lock", "2m"}), 2min);
  EXPECT_EQ(wait_of({"prune", "--out", "o"}), 0s);
  auto refused =
      parse_command(std::vector<std::string_view>{"prune", "--out", "o", "--wait-lock", "soon"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "--wait-lock: \"soon\" is no duration: give a whole number with s, m or h, as 90s, "
            "15m or 2h");
  // check takes no lock, so it must refuse the option rather than ignore it.
  EXPECT_FALSE(
      parse_command(std::vector<std::string_view>{"check", "--origin", "o", "--wait-lock", "1m"}));
}

// The lock on an origin folder: who works beside whom, what a lock that was left does, and a
// holder whose lock another tool took away.
class FolderLock : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Store> store = folder_store(dir / "origin");
  std::vector<std::string> said;
  // The wait stays zero, so a blocked take fails at once. The callback refers to the fixture, and
  // so collects messages from every lock a test takes with these options.
  Locking locking{.say = [this](const std::string& text) { said.push_back(text); }};

  std::vector<std::string> lock_keys() const {
    std::vector<std::string> keys;
    for (const auto& object : must(store->list("locks/"))) keys.push_back(object.key);
    return keys;
  }
};

TEST_F(FolderLock, WritersShareItAndPruneHoldsItAlone) {
  auto first = must(OriginLock::take(*store, LockKind::shared, "publish", locking));
  auto second = must(OriginLock::take(*store, LockKind::shared, "sign", locking));
  EXPECT_EQ(lock_keys().size(), 2u);
  // Both shared locks stand in the way of an exclusive one, so the message names one holder and
  // counts the other.
  auto refused = OriginLock::take(*store, LockKind::exclusive, "prune", locking);
  ASSERT_FALSE(refused);
  // Both were written within one second: either may be named first.
  EXPECT_THAT(refused.error().to_string(),
              ::testing::MatchesRegex("prune did not start: (publish|sign) on .*"));
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr(" (and 1 more), and prune"));
  EXPECT_EQ(lock_keys().size(), 2u);  // its own is gone again
  EXPECT_TRUE(first.held());
  // Nothing was waited for and no stale lock was removed, so the callback must not have been
  // called.
  EXPECT_EQ(said, std::vector<std::string>{});
}

TEST_F(FolderLock, ALockLeftBehindIsRemovedAndOneTakenAwayIsLost) {
  // With 2 seconds the refresher looks at its lock every 333 ms, which lets the last part of this
  // test finish quickly.
  locking.stale = 2s;
  {
    // The block ends this lock's life: its destructor removes its own object, and only the copy
    // made below stays in the origin.
    auto left = must(OriginLock::take(*store, LockKind::exclusive, "prune", locking));
    // As a killed tool leaves it: written once, never again, never removed.
    const fs::path copy = dir / "left.json";
    fs::copy_file(dir / "origin" / left.key(), copy);
    std::this_thread::sleep_for(50ms);
    // The name has the 32 hex digits that a lock's key needs; a file with any other name would be
    // ignored and the test would show nothing.
    fs::copy_file(copy, dir / "origin" / "locks/exclusive-00000000000000000000000000000000.json");
  }
  const fs::path old = dir / "origin" / "locks/exclusive-00000000000000000000000000000000.json";
  // Ten seconds back is well past the stale time of 2 seconds, without the test having to wait for
  // it.
  fs::last_write_time(old, fs::last_write_time(old) - 10s);
  // A fresh exclusive lock would block this shared one, so success already shows that the old lock
  // was counted as stale.
  auto next = must(OriginLock::take(*store, LockKind::shared, "publish", locking));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_THAT(said[0],
              ::testing::MatchesRegex(
                  "removed .*/locks/exclusive-0+\\.json, the lock of prune on .* \\(process "
                  "[0-9]+\\), not written for more than 2 seconds: it was left by a tool "
                  "that stopped"));
  EXPECT_EQ(lock_keys(), std::vector<std::string>{next.key()});

  // Another tool took this one for left behind: its holder stops at its next step.
  fs::remove(dir / "origin" / next.key());
  // Waits 4 seconds at most (200 times 20 ms) for the refresher to notice, and stops as soon as
  // held() fails.
  for (int i = 0; i < 200 && next.held(); ++i) std::this_thread::sleep_for(20ms);
  auto lost = next.held();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(),
            "the origin's lock " + (dir / "origin" / next.key()).native() +
                " was removed by another tool, which took it for left behind; publish stopped");
}

}  // namespace
}  // namespace hm_publish
