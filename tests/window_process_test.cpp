// The installed launcher's window over a real run whose origin fails: the whole program on an X
// server (Xvfb with openbox), the sample release served by nginx over HTTPS, and the player
// played by xdotool. The failure is shown, "Try again" runs the check again once the origin is
// back, "Play anyway" starts the install as it stands, and leaving the window ends with status 1.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/failure_buttons.hpp"
#include "support/installed_launcher.hpp"
#include "support/launcher_process.hpp"
#include "support/release_fixture.hpp"
#include "support/run_program.hpp"
#include "support/sample_origin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_origin.hpp"
#include "support/x_server.hpp"
#include "update/layout.hpp"
#include "update/state.hpp"
#include "window/screen.hpp"
#include "wire/digest.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::BuildFiles;
using hm_testing::FailureButtons;
using hm_testing::game_files;
using hm_testing::LauncherProcess;
using hm_testing::TempDir;
using hm_testing::XServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kVersion = "2026.09.18.1";

// Where things sit on the 640 x 380 window, in points (one pixel a point under Xvfb).
const hm_window::Geometry& geometry = FailureButtons::geometry();

// The failure of a run that reaches no origin and finds no install.
constexpr std::string_view kNoInstall = ", and this machine has no install to start instead\n";

// The launcher in its installed place, and the origin offering the sample release.
class WindowProcess : public hm_testing::InstalledLauncherTest {
 protected:
  WindowProcess() : InstalledLauncherTest({.version = std::string(kVersion)}) {}

  // Starts the installed launcher in the background, handing `game_arguments` to the game.
  LauncherProcess& start(std::vector<std::string> game_arguments = {}) {
    game_arguments.insert(game_arguments.begin(), "--");
    return InstalledLauncherTest::start(std::move(game_arguments));
  }

  // Installs the sample release with a run to the end, which starts the game once.
  void install() {
    const auto done = run({"--"});
    ASSERT_EQ(done.status, 0) << launcher_log();
    ASSERT_EQ(game_files(root()), release_);
    game_output(1);
  }

  // The failed stage's buttons of the launcher started last.
  hm_testing::FailureButtons buttons() { return {*x_, *launcher_}; }
};

TEST_F(WindowProcess, WithoutAnInstallOnlyTryAgainIsOfferedAndItInstallsOnceTheOriginIsBack) {
  origin_.stop();
  LauncherProcess& launcher = start({"first start"});
  ASSERT_TRUE(launcher.wait_for_log(
      "ERROR hollowmere_launcher::flow] GET /channel/stable/macos-arm64.json after 4 attempts: "));
  ASSERT_TRUE(launcher.wait_for_log(kNoInstall));
  ASSERT_TRUE(buttons().wait_for(0));
  // With no install record the report is not playable: the second row holds no button, and a
  // click there is a drag of the window, not a choice.
  EXPECT_FALSE(buttons().drawn(1));
  launcher.click(FailureButtons::middle_x(), FailureButtons::middle_y(1));

  ASSERT_TRUE(origin_.serve());
  ASSERT_TRUE(buttons().choose(0, "Try again"));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  const std::string log = launcher.log();
  EXPECT_THAT(log, Not(HasSubstr("chose Play anyway")));
  EXPECT_THAT(log, HasSubstr("INFO  hollowmere_launcher::flow] the player asked for the check to "
                             "be run again\n"));
  EXPECT_THAT(log, HasSubstr(fmt::format(
                       "INFO  hollowmere_launcher::flow] the stable channel offers {} for "
                       "macos-arm64\n",
                       kVersion)));
  EXPECT_EQ(game_files(layout_.root), release_);
  EXPECT_THAT(game_output(1), HasSubstr("arg: first start\n"));
}

TEST_F(WindowProcess, PlayAnywayStartsTheInstallAsItStands) {
  ASSERT_NO_FATAL_FAILURE(install());
  // The channel moves on to a release one of whose contents the origin cannot give.
  BuildFiles second = release_;
  const std::string lost = std::string(40'000, 'b');
  second["Game/Data/level-8/new.pak"] = lost;
  ASSERT_TRUE(origin_.publish(second, "2026.09.19.1"));
  const std::string digest = hm_wire::Digest::of_bytes(lost).to_string();
  ASSERT_TRUE(fs::remove(origin_.served() / "blob" / digest));

  LauncherProcess& launcher = start({"as it stands"});
  ASSERT_TRUE(launcher.wait_for_log(
      fmt::format("ERROR hollowmere_launcher::flow] GET /blob/{} after 1 attempts: ", digest)));
  ASSERT_TRUE(buttons().choose(1, "Play anyway"));
  EXPECT_EQ(launcher.wait(), 0) << launcher.log();
  EXPECT_THAT(launcher.log(), HasSubstr("INFO  hollowmere_launcher::flow] starting the install as "
                                        "it stands, at the player's asking\n"));
  // The first release, as it was, and its game started.
  EXPECT_EQ(game_files(layout_.root), release_);
  auto record = hm_update::Installed::read(layout_);
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->version.to_string(), kVersion);
  EXPECT_THAT(game_output(2), HasSubstr("arg: as it stands\n"));
}

// A blob that comes back as something else: the failure names its digest four times over and
// wraps to four lines. The window shows the lines that fit above the buttons, the band between
// them stays empty, and the log keeps the whole text.
TEST_F(WindowProcess, ALongFailureStopsAboveTheButtonsAndTheLogKeepsItWhole) {
  ASSERT_NO_FATAL_FAILURE(install());
  BuildFiles second = release_;
  const std::string asked = std::string(40'000, 'b');
  second["Game/Data/level-8/new.pak"] = asked;
  ASSERT_TRUE(origin_.publish(second, "2026.09.19.1"));
  const std::string digest = hm_wire::Digest::of_bytes(asked).to_string();
  const std::string served = std::string(40'000, 'c');  // the right size, the wrong bytes
  hm_testing::write_file(origin_.served() / "blob" / digest, served);

  LauncherProcess& launcher = start();
  const std::string failure = fmt::format(
      "GET /blob/{0} after 1 attempts: /blob/{0} came back as 40000 bytes hashing to {1}, and the "
      "release asks for 40000 bytes hashing to {0}",
      digest, hm_wire::Digest::of_bytes(served).to_string());
  ASSERT_TRUE(launcher.wait_for_log(fmt::format("ERROR hollowmere_launcher::flow] {}\n", failure)));
  ASSERT_TRUE(buttons().wait_for(0));
  ASSERT_TRUE(buttons().wait_for(1));
  // A window that opens on the failure fades in over half a second; look once it is whole.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The headline's second line is drawn; below its room (and its shadow) nothing is until the
  // buttons.
  const float line = geometry.headline_size;
  EXPECT_TRUE(
      launcher.drawn(geometry.margin, geometry.headline_top + line, geometry.headline_wrap, line));
  const float below = std::ceil(geometry.headline_bottom + 2);
  EXPECT_FALSE(launcher.drawn(0, below, 640, geometry.row_top[0] - below));
  launcher.escape();
  EXPECT_EQ(launcher.wait(), 1) << launcher.log();
}

TEST_F(WindowProcess, LeavingAFailureEndsWithStatus1AndTheFailureLogged) {
  origin_.stop();
  enum class Way { escape, close_mark, window_manager };
  for (const Way way : {Way::escape, Way::close_mark, Way::window_manager}) {
    SCOPED_TRACE(way == Way::escape       ? "Escape"
                 : way == Way::close_mark ? "the close mark"
                                          : "the window manager's close");
    LauncherProcess& launcher = start();
    ASSERT_TRUE(launcher.wait_for_log(kNoInstall));
    ASSERT_TRUE(buttons().wait_for(0));
    if (way == Way::escape) {
      launcher.escape();
    } else if (way == Way::window_manager) {
      launcher.close_from_window_manager();
    } else {
      const float r = geometry.close_radius;
      ASSERT_TRUE(
          launcher.wait_until_drawn(geometry.close_x - r, geometry.close_y - r, 2 * r, 2 * r));
      // A click the window manager kept for itself (focusing the window) is tried again.
      for (int i = 0; i < 20 && launcher.running(); ++i) {
        launcher.click(geometry.close_x, geometry.close_y);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    EXPECT_EQ(launcher.wait(), 1) << launcher.log();
    const std::string log = launcher.log();
    EXPECT_THAT(log, HasSubstr("ERROR hollowmere_launcher] GET /channel/stable/macos-arm64.json "
                               "after 4 attempts: "));
    EXPECT_THAT(log, HasSubstr(std::string(kNoInstall)));
    EXPECT_THAT(log, Not(HasSubstr("chose")));
    EXPECT_FALSE(fs::exists(layout_.root / "logs/hollowmere.log"));
  }
}

}  // namespace

namespace {

// An X display that takes connections and never answers them, as a server that has stopped
// serving new clients does: a client opening it waits for the server's greeting for good. It
// listens on the abstract socket Xlib tries first for ":N", so nothing is left on disk.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int number = 400; number < 500 && fd_ < 0; ++number) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string name = fmt::format("/tmp/.X11-unix/X{}", number);
      std::memcpy(address.sun_path + 1, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
          ::listen(fd, 16) == 0 && !std::filesystem::exists(name)) {
        fd_ = fd;
        display_ = fmt::format(":{}", number);
      } else {
        ::close(fd);
      }
    }
    if (fd_ >= 0) {
      accepting_ = std::jthread([this](std::stop_token) {
        for (int client; (client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          clients_.push_back(client);  // held open, never read, never answered
          connections_.fetch_add(1);
        }
      });
    }
  }
  ~SilentDisplay() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends accept
    if (accepting_.joinable()) accepting_.join();
    if (fd_ >= 0) ::close(fd_);
    for (const int client : clients_) ::close(client);
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  const std::string& display() const { return display_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  std::string display_;
  std::vector<int> clients_;
  std::atomic<int> connections_{0};
  std::jthread accepting_;
};

// The run outlasts the quiet start (the pointer is slow), so the window is being opened when the
// game starts, on a display that never answers. The launcher still ends, with success, a little
// after the game has started, and lets go of the install: a later start is not turned away.
TEST(SilentDisplayProcess, AWindowThatCannotOpenDoesNotKeepTheLauncherOnceTheGameHasStarted) {
  SilentDisplay silent;
  ASSERT_FALSE(silent.display().empty());
  hm_testing::SampleOrigin sample(HM_PUBLISH, HM_SAMPLE_GAME);
  ASSERT_TRUE(sample.ready());
  const BuildFiles release = sample.build(4, 1 << 16);
  ASSERT_TRUE(sample.publish(release, kVersion));
  hm_testing::TestOrigin origin(hm_testing::TestOrigin::Scheme::https);
  origin.serve_folder(sample.served());
  origin.script("channel/stable/macos-arm64.json",
                {hm_testing::Answer::serve().after(std::chrono::milliseconds(2000))});

  TempDir dir;
  const auto layout = hm_update::InstallLayout::bundled(dir.path(), dir.path());
  fs::create_directories(layout.executable.parent_path());
  fs::copy_file(HM_LAUNCHER, layout.executable);
  const std::vector<std::string> arguments = {
      "--install-root",       dir.path().native(), "--origin", origin.url(), "--",
      "past a silent display"};
  const std::vector<std::string> environment = {"SSL_CERT_FILE=" + origin.certificate().native(),
                                                "DISPLAY=" + silent.display()};
  const auto run =
      hm_testing::run_program(layout.executable, arguments, environment, std::chrono::seconds(60));
  const std::string log = hm_testing::read_file(layout.root / "logs/hollowmere-launcher.log");
  EXPECT_FALSE(run.hung) << log;
  EXPECT_EQ(run.status, 0) << log;
  EXPECT_GE(silent.connections(), 1) << "the window never asked for the display\n" << log;
  EXPECT_THAT(log, HasSubstr("WARN  hollowmere_launcher] the launcher's window was still not "
                             "closed 5 s after the game had started; the launcher ends "
                             "without it\n"));
  EXPECT_EQ(game_files(layout.root), release);
  EXPECT_THAT(hm_testing::game_output(layout.root / "logs/hollowmere.log", 1),
              HasSubstr("arg: past a silent display\n"));

  // The next start finds the install free and starts the game again, without a window.
  const auto again =
      hm_testing::run_program(layout.executable, arguments, environment, std::chrono::seconds(60));
  EXPECT_EQ(again.status, 0) << hm_testing::read_file(layout.root / "logs/hollowmere-launcher.log");
  EXPECT_THAT(hm_testing::game_output(layout.root / "logs/hollowmere.log", 2),
              HasSubstr("arg: past a silent display\n"));
}

}  // namespace
