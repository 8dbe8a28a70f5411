// The installed launcher, as a player starts it, against an origin that lies about one blob of a
// release while serving the rest of it faithfully: the run fails and shows why, the install is
// left as it was, nothing but finished blobs stays on the disk, and a later run against an honest
// origin brings the release in and starts the game.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/installed_launcher.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "support/x_server.hpp"
#include "support/varied_bytes.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "window/screen.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::Answer;
using hm_testing::BuildFiles;
using hm_testing::game_files;
using hm_testing::LauncherProcess;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using hm_testing::XServer;
using hm_wire::Digest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kFirst = "2026.09.18.1";
constexpr std::string_view kSecond = "2026.09.19.1";

// Where things sit on the 640 x 380 window, in points (one pixel a point under Xvfb).
const hm_window::Geometry geometry =
    hm_window::LauncherLayout::for_surface(640, 380, 1.0f).geometry();

// The launcher in its installed place, and the honest origin offering the first release.
class HostileOrigin : public hm_testing::InstalledLauncherTest {
 protected:
  HostileOrigin() : InstalledLauncherTest({.version = std::string(kFirst)}) {}

  // A run against the honest origin, to its end.
  Run run_honestly() { return run(); }

  hm_testing::SampleOrigin& honest_ = origin_;
  const BuildFiles& first_ = release_;
};

TEST_F(HostileOrigin, ABlobWithoutEndFailsTheRunAtOnceAndLeavesNothingButFinishedBlobs) {
  const auto installed = run_honestly();
  ASSERT_EQ(installed.status, 0) << installed.err << launcher_log();
  ASSERT_EQ(game_files(layout_.root), first_);
  const std::string first_game_output = game_output(1);

  // The second release: a new file, the one the hostile origin lies about, and a changed one
  // that comes whole.
  const std::string lied = hm_testing::varied_bytes(2'000'000, 17);
  const Digest lied_digest = Digest::of_bytes(lied);
  BuildFiles second = first_;
  second["Game/Data/level-8/endless.pak"] = lied;
  second["Game/Data/level-1/chunk-0001.pak"] = hm_testing::varied_bytes(300'000, 18);
  ASSERT_TRUE(honest_.publish(second, kSecond));
  const std::string record_before = read_file(layout_.root / "install.json");

  // The same tree over https, but for one blob whose body never ends.
  TestOrigin hostile(TestOrigin::Scheme::https);
  hostile.serve_folder(honest_.served());
  const std::string lied_path = "blob/" + lied_digest.to_string();
  hostile.script(lied_path, {Answer::endless()});

  LauncherProcess launcher(x(), layout_.executable, arguments({}, hostile.url()),
                           environment({"SSL_CERT_FILE=" + hostile.certificate().native()}),
                           log_file());
  const std::string failure = fmt::format(
      "GET /{0} after 1 attempts: /{0} came back as more than {1} bytes, and the release asks "
      "for {1} bytes",
      lied_path, lied.size());
  ASSERT_TRUE(launcher.wait_for_log("ERROR hollowmere_launcher::flow] " + failure + "\n"));
  // The failure waits for the player, who leaves it.
  ASSERT_TRUE(
      launcher.wait_until_drawn(geometry.button_x, geometry.row_top[0], 3, geometry.button_height));
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1) << launcher.log();
  EXPECT_THAT(launcher.log(), HasSubstr("ERROR hollowmere_launcher] " + failure + "\n"));
  EXPECT_THAT(launcher.log(), Not(HasSubstr("trying again")));
  EXPECT_EQ(hostile.requests(lied_path), 1);

  // Staging holds finished blobs of the release and nothing else: no part file above all.
  std::map<std::string, std::string> wanted;
  for (const auto& [path, content] : second) {
    if (content != lied) wanted.emplace(Digest::of_bytes(content).to_string(), content);
  }
  for (const auto& entry : fs::directory_iterator(layout_.staging())) {
    const std::string name = entry.path().filename();
    SCOPED_TRACE(name);
    ASSERT_TRUE(wanted.contains(name)) << "left in staging";
    EXPECT_EQ(read_file(entry.path()), wanted.at(name));
  }
  // The install is the first release as it was, and no game was started.
  EXPECT_EQ(game_files(layout_.root), first_);
  EXPECT_EQ(read_file(layout_.root / "install.json"), record_before);
  EXPECT_FALSE(fs::exists(layout_.root / "pending.json"));
  EXPECT_EQ(read_file(layout_.root / "logs/hollowmere.log"), first_game_output);

  // The honest origin brings the second release in and starts it.
  const auto repaired = run_honestly();
  EXPECT_EQ(repaired.status, 0) << repaired.err << launcher_log();
  EXPECT_EQ(game_files(layout_.root), second);
  auto record = hm_update::Installed::read(layout_);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version.to_string(), kSecond);
  EXPECT_FALSE(fs::exists(layout_.staging()));
  game_output(2);
}

}  // namespace
