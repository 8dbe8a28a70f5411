/*
 * Checks the layout's path arithmetic, the choice between the system and home applications
 * folders, and the rule for which paths belong to the launcher. Tests of standard() change HOME
 * through HomeVariable, and where the folder choice matters they pass a folder of a temporary
 * directory in place of "/Applications". Ownership is tested with the bundle outside the data root
 * and again with it inside.
 */
#include "update/layout.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace hm_update {
namespace {

namespace fs = std::filesystem;

// Sets HOME (or unsets it, for nullopt) for one test and puts the old value back afterwards.
class HomeVariable {
 public:
  explicit HomeVariable(std::optional<std::string> value) {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv or
    // unsetenv that follows.
    if (const char* old = std::getenv("HOME")) saved_ = old;
    if (value) {
      ::setenv("HOME", value->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~HomeVariable() {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set before the test, so the destructor unsets it again rather than
  // leaving it as an empty string.
  std::optional<std::string> saved_;
};

// The two folders are fixed strings and need not exist, since bundled() never touches the disk.
TEST(InstallLayout, BundledPutsTheBundleAndTheDataRootInTheirFolders) {
  const auto layout =
      InstallLayout::bundled("/Applications", "/Users/ada/Library/Application Support");
  EXPECT_EQ(layout.bundle, fs::path("/Applications/Hollowmere.app"));
  EXPECT_EQ(layout.executable,
            fs::path("/Applications/Hollowmere.app/Contents/MacOS/hollowmere-launcher"));
  EXPECT_EQ(layout.root, fs::path("/Users/ada/Library/Application Support/Hollowmere"));
  EXPECT_EQ(layout.application(), fs::path("/Applications/Hollowmere.app"));
  EXPECT_EQ(layout.superseded(), fs::path("/Applications/Hollowmere.app.old"));

  // Without a bundle the executable stands for the launcher application.
  auto bare = layout;
  // Only the optional is cleared, so application() falls back to the executable and ".old" lands
  // on that path instead.
  bare.bundle.reset();
  EXPECT_EQ(bare.superseded().string(), layout.executable.string() + ".old");
}

TEST(InstallLayout, StandardPlacesTheBundleWhereTheUserMayWrite) {
  hm_testing::TempDir dir;
  const auto home = dir / "home/ada";
  const auto writable_applications = dir / "Applications";
  fs::create_directories(writable_applications);
  // Must be in place before standard() runs and stay alive until the last call, since standard()
  // reads the home folder each time.
  HomeVariable variable(home.string());
  const auto data_root = home / "Library/Application Support/Hollowmere";

  const auto system_wide = InstallLayout::standard(writable_applications);
  ASSERT_TRUE(system_wide) << system_wide.error().to_string();
  EXPECT_EQ(system_wide->bundle, writable_applications / "Hollowmere.app");
  // The data root is the same in both halves of this test: only the bundle moves with the write
  // permission.
  EXPECT_EQ(system_wide->root, data_root);

  // A folder this user cannot write (here: one that is not there) sends the bundle home.
  const auto own = InstallLayout::standard(dir / "missing");
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(own->bundle, home / "Applications/Hollowmere.app");
  EXPECT_EQ(own->root, data_root);
}

TEST(InstallLayout, StandardFailsWithoutAHome) {
  // An unset HOME and an empty one must give the same error. The variable is scoped to the loop
  // body, so the old value is back before the next round.
  for (const auto& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
    HomeVariable variable(home);
    const auto layout = InstallLayout::standard();
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().to_string(),
              "HOME is not set, so there is nowhere this user's install goes");
  }
}

// The bundle /games/hm/Hollowmere.app is a sibling of the data root /games/hm/Hollowmere, although
// its path begins with the same characters. A plain string prefix test would wrongly add it and
// its ".old" copy to the list.
TEST(InstallLayout, ReservedHoldsTheFourFixedEntriesWhenTheLauncherLivesOutside) {
  const auto layout = InstallLayout::bundled("/games/hm", "/games/hm");
  const std::vector<fs::path> expected{
      "/games/hm/Hollowmere/.staging", "/games/hm/Hollowmere/install.json",
      "/games/hm/Hollowmere/pending.json", "/games/hm/Hollowmere/logs"};
  EXPECT_EQ(layout.reserved(), expected);
}

TEST(InstallLayout, ReservedKeepsALauncherThatLivesUnderTheDataRoot) {
  // Bundle folder and data root the same folder: the bundle and its parked copy lie inside.
  const auto layout = InstallLayout::bundled("/games/Hollowmere", "/games");
  const auto reserved = layout.reserved();
  // Asserted rather than expected, because the lines below index the last two entries.
  ASSERT_EQ(reserved.size(), 6u);
  EXPECT_EQ(reserved[4], fs::path("/games/Hollowmere/Hollowmere.app"));
  EXPECT_EQ(reserved[5], fs::path("/games/Hollowmere/Hollowmere.app.old"));
}

// The false cases sit close to a reserved name: a longer name such as "logsx", an added suffix
// such as "install.json.bak", or the right name one folder too deep.
TEST(InstallLayout, OwnsTheLaunchersPathsAndNothingElse) {
  const struct {
    const char* path;
    bool owned;
  } cases[] = {
      {"install.json", true},
      {"pending.json", true},
      {"logs", true},
      {"logs/hollowmere.log", true},
      {".staging", true},
      {".staging/0123abcd.part", true},
      {"logsx", false},
      {".staging2/blob", false},
      {"Game/install.json", false},
      {"install.json.bak", false},
      {"Hollowmere.app", false},
      {"Hollowmere.app/Contents/MacOS/hollowmere-launcher", false},
      {"Hollowmere.app.old", false},
      {"Game/Hollowmere", false},
      // A case-insensitive disk takes these for the launcher's own files.
      {"Install.json", true},
      {"PENDING.JSON", true},
      {"LOGS/a.log", true},
      {"Logs", true},
      {".Staging/x", true},
      {"Game/Install.json", false},
      {"LOGSX", false},
  };
  const auto layout =
      InstallLayout::bundled("/Applications", "/Users/ada/Library/Application Support");
  const auto inside = InstallLayout::bundled("/games/Hollowmere", "/games");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto path = RelativePath::parse(c.path);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_EQ(layout.owns(*path), c.owned);
    // Where the bundle lies under the data root, it and its parked copy are the launcher's too.
    const bool bundle_path = std::string_view(c.path).starts_with("Hollowmere.app");
    // A bundle path such as "Hollowmere.app.old" is false in the table yet owned here, so the
    // table's answer is widened for this layout only.
    EXPECT_EQ(inside.owns(*path), c.owned || bundle_path);
  }
}

}  // namespace
}  // namespace hm_update
