/*
 * Checks how a shot's path is accepted, which errors a failed write reports, and what a successful
 * one leaves on disk. Rendering is driven directly through render and then through run, whose
 * Outcome carries the same refusal text. Tests that write do so in a temporary folder of their
 * own.
 */
#include "launcher/shot.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace hollowmere_launcher::shot {
namespace {

namespace fs = std::filesystem;

TEST(Shot, KnowsAPngByTheExtensionOfItsLastComponent) {
  // Matches std::filesystem's reading of names: ".png" is a stem without an extension, and
  // "a.png/" ends in an empty component.
  const std::pair<const char*, bool> cases[] = {
      {"shot.png", true},       {"shot.PNG", true},
      {"shot.Png", true},       {"dir.x/a.b.png", true},
      {"/tmp/out/s.pNg", true}, {"shot.png.txt", false},
      {"png", false},           {".png", false},
      {"shot.", false},         {"shot", false},
      {"shot.pngs", false},     {"a.png/", false},
      {"dir.png/shot", false},  {"", false},
  };
  for (const auto& [path, png] : cases) EXPECT_EQ(names_png(path), png) << path;
}

TEST(Shot, RefusesANameThatIsNoPngBeforeAnyWork) {
  hm_testing::TempDir dir;
  for (const char* name : {"shot.png.txt", ".png", "shot."}) {
    const fs::path path = dir / "missing" / name;
    const auto rendered = render(path, Stage::Failed);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().to_string(),
              path.string() + " does not name a PNG, which is what a shot is written as");
    // The parent folder would be made before any writing, so its absence shows the name was
    // refused first.
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }
}

TEST(Shot, SaysWhereItCouldNotWrite) {
  hm_testing::TempDir dir;
  hm_testing::write_file(dir / "plain", "not a directory");
  fs::create_directories(dir / "taken.png");
  struct Case {
    fs::path path;
    std::string error;
  };
  // A plain file used as a folder fails the making step, whose error names the parent; a folder in
  // the picture's place gets past that and fails the writing step.
  const Case cases[] = {
      {dir / "plain" / "sub" / "shot.png",
       "making " + (dir / "plain" / "sub").string() + ": Not a directory"},
      {dir / "taken.png", "writing " + (dir / "taken.png").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    const auto rendered = render(c.path, Stage::Checking);
    ASSERT_FALSE(rendered) << c.path;
    EXPECT_EQ(rendered.error().to_string(), c.error);
  }
}

TEST(Shot, WritesThePictureCreatingItsFolders) {
  hm_testing::TempDir dir;
  const fs::path path = dir / "a" / "b" / "shot.PNG";
  const auto rendered = render(path, Stage::Starting);
  ASSERT_TRUE(rendered) << rendered.error().to_string();
  const std::string png = hm_testing::read_file(path);
  ASSERT_GT(png.size(), 1000u);
  // The eight-byte PNG signature.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");

  CommandLine line;
  line.screenshot = dir / "mode.png";
  line.at = Stage::Verifying;
  EXPECT_EQ(run(line), Outcome::success());
  EXPECT_TRUE(fs::exists(dir / "mode.png"));
  line.screenshot = dir / "mode.txt";
  const Outcome failed = run(line);
  // Code 1 is a plain failure; finish shows a message box only for code 2.
  EXPECT_EQ(failed.code, 1);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->to_string(), (dir / "mode.txt").string() +
                                           " does not name a PNG, which is what a shot is "
                                           "written as");
}

TEST(ShotDevice, OpensAContextWithNoDisplay) {
  auto device = Device::open("test");
  ASSERT_TRUE(device) << device.error().to_string();
  EXPECT_FALSE(device->adapter().empty());
  EXPECT_FALSE(device->backend().empty());
}

}  // namespace
}  // namespace hollowmere_launcher::shot
