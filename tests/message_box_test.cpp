// The message box on a real X server: a launcher that fails before it has a window shows the
// failure in a dialog, waits for the player to press its button, and only then exits, with the
// status it would have had anyway.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::read_file;
using hm_testing::TempDir;

// A child process of this test, ended (SIGTERM) and reaped when the test ends.
class Child {
 public:
  explicit Child(int pid) : pid_(pid) {}
  ~Child() {
    ::kill(pid_, SIGTERM);
    (void)hm_platform::wait(pid_);
  }

 private:
  int pid_;
};

// Runs `program` with `arguments` and returns its trimmed standard output, or none when it
// failed. Reads the output through a file, so nothing here blocks on a pipe.
std::optional<std::string> output_of(const fs::path& program, std::vector<std::string> arguments,
                                     const fs::path& scratch) {
  const fs::path out = scratch / "output";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto pid = hm_platform::start(
      {.program = program, .arguments = std::move(arguments), .standard_output = fd});
  ::close(fd);
  if (!pid) return std::nullopt;
  auto exited = hm_platform::wait(*pid);
  if (!exited || !exited->success) return std::nullopt;
  return hm_platform::lossy_utf8_trimmed(read_file(out));
}

TEST(MessageBox, AppearsOnTheScreenAndEndsWithItsButton) {
  const auto xvfb = hm_platform::find_on_path("Xvfb");
  const auto xdotool = hm_platform::find_on_path("xdotool");
  const auto openbox = hm_platform::find_on_path("openbox");
  if (!xvfb || !xdotool || !openbox) GTEST_SKIP() << "Xvfb, xdotool and openbox are needed";
  if (!hm_platform::find_on_path("zenity") && !hm_platform::find_on_path("kdialog") &&
      !hm_platform::find_on_path("xmessage")) {
    GTEST_SKIP() << "no dialog program";
  }
  TempDir dir;

  // The server tells its display number once it accepts connections.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  auto server = hm_platform::start(
      {.program = *xvfb,
       .arguments = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"},
       .standard_output = ready[1]});
  ::close(ready[1]);
  ASSERT_TRUE(server) << server.error().to_string();
  Child server_child(*server);
  std::string number;
  char c;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(ready[0]);
  ASSERT_FALSE(number.empty());

  const std::string display = ":" + number;
  ::setenv("DISPLAY", display.c_str(), 1);
  auto manager = hm_platform::start({.program = *openbox});
  ASSERT_TRUE(manager) << manager.error().to_string();
  Child manager_child(*manager);

  // A launcher without HOME and without --install-root has nowhere to install: a failure before
  // any window, for the message box.
  std::optional<std::string> home;
  if (const char* value = std::getenv("HOME")) home = value;
  ::unsetenv("HOME");
  auto launcher = hm_platform::start(
      {.program = HM_LAUNCHER, .arguments = {"--log", (dir / "launcher.log").string()}});
  if (home) ::setenv("HOME", home->c_str(), 1);
  ASSERT_TRUE(launcher) << launcher.error().to_string();

  // The dialog appears: xdotool waits for a window of that name (bounded by `timeout`).
  const auto window = output_of(
      "/usr/bin/timeout",
      {"60", xdotool->string(), "search", "--sync", "--onlyvisible", "--name", "^Hollowmere$"},
      dir.path());
  ASSERT_TRUE(window.has_value()) << read_file(dir / "launcher.log");
  const std::string first = window->substr(0, window->find('\n'));

  // Pressing its button (Return on the focused dialog) ends it, and the launcher with it.
  ASSERT_TRUE(output_of(*xdotool, {"windowfocus", "--sync", first}, dir.path()));
  ASSERT_TRUE(output_of(*xdotool, {"key", "--clearmodifiers", "Return"}, dir.path()));
  // Bounded, so that a dialog the key did not reach fails the test instead of hanging it.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(*launcher, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(*launcher, SIGKILL);
      ::waitpid(*launcher, &status, 0);
      FAIL() << "the dialog did not end with its button";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  const std::string log = read_file(dir / "launcher.log");
  EXPECT_NE(log.find("HOME is not set, so there is nowhere this user's install goes"),
            std::string::npos);
  EXPECT_NE(log.find("in a message box, there being no window to draw it in"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("ERROR hollowmere_launcher::alert"), std::string::npos) << log;
}

}  // namespace
