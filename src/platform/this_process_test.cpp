/*
 * Checks path tidying, the home folder and the wall clock against the real process state. The
 * working folder and HOME are shared by the whole process, so the tests that change them put them
 * back.
 */
#include "platform/this_process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace hm_platform {
namespace {

namespace fs = std::filesystem;

// Puts the working folder back however the test ends.
struct InFolder {
  // The old folder is saved in the initialiser, before the body moves away from it.
  explicit InFolder(const fs::path& folder) : before(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(before); }
  fs::path before;
};

TEST(Absolute, ARelativePathIsTakenFromTheWorkingFolderAndTidied) {
  hm_testing::TempDir dir;
  // Declared after `dir`, so it is destroyed first and the process has left the temporary folder
  // before that goes.
  const InFolder in(dir.path());
  // Read back from the system, since the working folder is reported with symbolic links resolved
  // and may differ from `dir.path()`.
  const fs::path here = fs::current_path();
  struct Case {
    fs::path given;
    fs::path expected;
  };
  // None of these folders is created: the tidying works on the text alone, so "./games/../i1//"
  // needs no "games" to exist.
  const Case cases[] = {
      {"i1", here / "i1"},
      {"i1/", here / "i1"},
      {"./games/../i1//", here / "i1"},
      {"..", here.parent_path()},
      {"", here},
      {".", here},
      {"/srv/games/./i1/", "/srv/games/i1"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto made = absolute_path(c.given);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    // Paths compare element by element, which would hide a doubled separator; the native strings
    // do not.
    EXPECT_EQ(made->native(), c.expected.native());
  }
}

TEST(Absolute, AWorkingFolderThatIsGoneIsAnError) {
  hm_testing::TempDir dir;
  fs::create_directory(dir / "gone");
  const InFolder in(dir / "gone");
  // Linux lets a process's working folder be removed, after which asking for its name fails with
  // ENOENT.
  fs::remove(dir / "gone");
  auto made = absolute_path("i1");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().to_string(), "finding the working folder: No such file or directory");
  // An absolute path needs no working folder.
  EXPECT_EQ(absolute_path("/srv/i1").value(), fs::path("/srv/i1"));
}

// HOME names the user's folder only when it names something: unset and empty are alike.
TEST(HomeFolder, IsHomeUnlessItIsUnsetOrEmpty) {
  const auto before = environment("HOME");
  struct Case {
    const char* home;  // nullptr: unset
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"/home/player", fs::path("/home/player")},
      {"relative", fs::path("relative")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    if (c.home) {
      ::setenv("HOME", c.home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(home_folder(), c.expected);
    // `environment` keeps unset and empty apart, although `home_folder` treats them alike.
    EXPECT_EQ(environment("HOME"), c.home ? std::optional<std::string>(c.home) : std::nullopt);
  }
  if (before) {
    ::setenv("HOME", before->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

// The wall clock is the system's, in whole seconds and the nanoseconds past them.
TEST(WallTime, IsTheSystemClockInSecondsAndNanoseconds) {
  // Rounded down because `now.seconds` has no fraction: a start at 10.7 s would otherwise come
  // after a reading of 10 s and 800,000,000 ns.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const WallTime now = wall_time();
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now.seconds);
  EXPECT_LE(now.seconds + std::chrono::nanoseconds(now.nanoseconds), after);
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace hm_platform
