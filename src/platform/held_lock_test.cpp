#include "platform/held_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace hm_platform {
namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;

std::optional<HeldLock> take(const fs::path& path) {
  auto taken = HeldLock::take(path);
  EXPECT_TRUE(taken.has_value()) << taken.error().to_string();
  return taken ? std::move(*taken) : std::nullopt;
}

// Whether another process finds the lock free: util-linux's flock, asking without waiting.
bool free_for_another_process(const fs::path& path) {
  auto exited =
      run_and_wait("/usr/bin/flock", std::vector<std::string>{"-n", "-x", path.string(), "true"});
  EXPECT_TRUE(exited.has_value());
  return exited && exited->success;
}

TEST(HeldLock, OneHolderAtATimeUntilItIsDropped) {
  TempDir dir;
  const fs::path path = dir / "launcher.lock";
  write_file(path, "left by an earlier run");
  auto first = take(path);
  ASSERT_TRUE(first.has_value());
  // Another open file of this process is kept away as much as another process is.
  EXPECT_FALSE(take(path).has_value());
  EXPECT_FALSE(free_for_another_process(path));

  // Moved, it is still held; dropped, it is free again.
  std::optional<HeldLock> moved = std::move(first);
  first.reset();
  EXPECT_FALSE(take(path).has_value());
  moved.reset();
  EXPECT_TRUE(free_for_another_process(path));
  auto second = take(path);
  EXPECT_TRUE(second.has_value());
  // Taking the lock never touches what is in the file.
  EXPECT_EQ(read_file(path), "left by an earlier run");
}

TEST(HeldLock, AProgramStartedWhileItIsHeldDoesNotKeepIt) {
  TempDir dir;
  const fs::path path = dir / "launcher.lock";
  auto held = take(path);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(fs::exists(path));
  // A game that outlives its launcher.
  auto game = start(Spawn{.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_TRUE(game.has_value()) << game.error().to_string();
  held.reset();
  EXPECT_TRUE(take(path).has_value());
  ::kill(*game, SIGKILL);
  (void)wait(*game);
}

TEST(HeldLock, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
  TempDir dir;
  write_file(dir / "plain", "x");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir / "missing" / "launcher.lock", "No such file or directory"},
      {dir / "plain" / "launcher.lock", "Not a directory"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto taken = HeldLock::take(c.path);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().to_string(), "opening " + c.path.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace hm_platform
