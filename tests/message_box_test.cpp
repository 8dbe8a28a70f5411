// The message box on a real X server: a launcher that fails before it has a window shows the
// failure in a dialog, waits for the player to press its button, and only then exits, with the
// status it would have had anyway.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/quoted.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x_server.hpp"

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
  const auto xdotool = hm_platform::find_on_path("xdotool");
  if (!hm_platform::find_on_path("Xvfb") || !xdotool || !hm_platform::find_on_path("openbox")) {
    GTEST_SKIP() << "Xvfb, xdotool and openbox are needed";
  }
  if (!hm_platform::find_on_path("zenity") && !hm_platform::find_on_path("kdialog") &&
      !hm_platform::find_on_path("xmessage")) {
    GTEST_SKIP() << "no dialog program";
  }
  TempDir dir;
  hm_testing::XServer x;
  ASSERT_TRUE(x.ready());
  ::setenv("DISPLAY", x.display().c_str(), 1);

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

// The processes whose parent is `parent`.
std::vector<int> children_of(int parent) {
  std::vector<int> children;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ")".
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t after = stat.rfind(')');
    if (after == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + after + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// The zero-separated entries of a /proc file (cmdline, environ).
std::vector<std::string> entries(const fs::path& file) {
  const std::string bytes = read_file(file);
  std::vector<std::string> all;
  std::size_t begin = 0;
  for (std::size_t end; (end = bytes.find('\0', begin)) != std::string::npos; begin = end + 1) {
    all.push_back(bytes.substr(begin, end - begin));
  }
  return all;
}

std::size_t characters(std::string_view line) {
  std::size_t count = 0;
  for (const char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string without_breaks(std::string text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == ' '; });
  return text;
}

// A failure of more than 1000 bytes, with letters beyond ASCII, from a launcher whose locale is
// plain ASCII: the dialog shows every character as given, in lines a screen can hold, and closing
// it through the window manager dismisses it like its button.
TEST(MessageBox, ShowsALongFailureInEveryLanguageAndClosesThroughTheWindowManager) {
  const auto xmessage = hm_platform::find_on_path("xmessage");
  if (!xmessage || !hm_platform::find_on_path("xdotool") || !hm_platform::find_on_path("openbox")) {
    GTEST_SKIP() << "xmessage, xdotool and openbox are needed";
  }
  hm_testing::XServer x;
  ASSERT_TRUE(x.ready());
  TempDir dir;
  // xmessage alone on the launcher's PATH, so that it is the dialog whatever else is installed.
  fs::create_directories(dir / "bin");
  fs::create_symlink(*xmessage, dir / "bin/xmessage");

  // A downloaded bundle told to install under a file: placing it fails before any window.
  const fs::path executable = dir / "Downloads/Hollowmere.app/Contents/MacOS/hollowmere-launcher";
  fs::create_directories(executable.parent_path());
  fs::copy_file(HM_LAUNCHER, executable);
  hm_testing::write_file(dir / "in-the-way", "a file");
  fs::path root = dir / "in-the-way";
  std::string component;
  while (component.size() < 200) component += "h\u00e9llo-\u00fc\u20ac w\u00f6rld ";
  for (int i = 0; i < 6; ++i) root /= component;
  const fs::path log = dir / "journal \u00fc\u20ac.log";

  auto launcher = hm_platform::start(
      {.program = executable,
       .arguments = {"--install-root", root.string(), "--log", log.string()},
       .environment = {"DISPLAY=" + x.display(), "PATH=" + (dir / "bin").string(), "LANG=C",
                       "LC_ALL=", "LC_CTYPE="}});
  ASSERT_TRUE(launcher) << launcher.error().to_string();
  Child launcher_child(*launcher);
  const auto window = x.find_window("Hollowmere", 60);
  ASSERT_TRUE(window.has_value()) << read_file(log);

  // What the dialog was given: its command line and its locale.
  const auto children = children_of(*launcher);
  ASSERT_EQ(children.size(), 1u);
  const fs::path dialog = fs::path("/proc") / std::to_string(children[0]);
  const auto arguments = entries(dialog / "cmdline");
  ASSERT_EQ(arguments.size(), 11u) << ::testing::PrintToString(arguments);
  EXPECT_EQ(std::vector(arguments.begin() + 1, arguments.end() - 1),
            (std::vector<std::string>{"-xrm", "*international: true", "-title", "Hollowmere",
                                      "-buttons", "OK:0", "-default", "OK", "-center"}));
  const auto environment = entries(dialog / "environ");
  EXPECT_THAT(environment, ::testing::Contains("LC_CTYPE=C.UTF-8"));
  EXPECT_THAT(environment, ::testing::Contains("LANG=C"));

  // The text: the failure cut to 1000 bytes without splitting a character, and where the log
  // is, every character as given, in lines of at most 60.
  const std::string failure = "creating " + root.string() + ": Not a directory";
  ASSERT_GT(failure.size(), 1000u);
  std::string cut = failure.substr(0, 1000);
  while (!hm_core::is_utf8(cut)) cut.pop_back();
  const std::string& shown = arguments.back();
  EXPECT_TRUE(hm_core::is_utf8(shown));
  EXPECT_EQ(without_breaks(shown), without_breaks(cut + "\n\nThe log is at " + log.string()));
  EXPECT_TRUE(shown.starts_with("creating " + dir.path().string())) << shown;
  EXPECT_TRUE(shown.ends_with("\n\nThe log is at " + log.string())) << shown;
  for (std::size_t begin = 0, end = 0; end != std::string::npos; begin = end + 1) {
    end = shown.find('\n', begin);
    const std::string line = shown.substr(begin, end == std::string::npos ? end : end - begin);
    EXPECT_LE(characters(line), 60u) << line;
  }
  // A window the screen holds.
  EXPECT_LE(x.geometry(*window).width, 1280);

  // Closed through the window manager (Alt+F4 in openbox), as a player closes any window.
  x.run("xdotool windowfocus --sync " + *window + " key --clearmodifiers alt+F4");
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(*launcher, &status, WNOHANG) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the dialog did not close";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string written = read_file(log);
  EXPECT_NE(written.find("ERROR hollowmere_launcher] " + failure + "\n"), std::string::npos)
      << written;
  EXPECT_NE(written.find("in a message box, there being no window to draw it in"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("ERROR hollowmere_launcher::alert"), std::string::npos) << written;
}

}  // namespace
