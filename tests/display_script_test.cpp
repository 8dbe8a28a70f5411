// scripts/display, which every window test, benchmark and the main job get their X server from:
// the command runs on a server that answers (managed by openbox unless asked otherwise), its
// status is the script's, and the server and its window manager are gone when it returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using hm_testing::run_program;

const fs::path kScript = fs::path(HM_SOURCE_DIR) / "scripts/display";

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(DisplayScript, RunsTheCommandOnItsServerAndTakesTheServerAwayAfter) {
  struct Case {
    std::string what;
    std::vector<std::string> options;
    int status;
    bool managed;
  };
  const Case cases[] = {
      {"with openbox", {}, 0, true},
      {"failing, with openbox", {"--"}, 3, true},
      {"alone", {"--no-window-manager"}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> arguments = c.options;
    arguments.insert(arguments.end(), {"sh", "-c",
                                       "echo \"$DISPLAY $HM_X_SERVER_PID $work $status\"; "
                                       "xprop -root _NET_SUPPORTING_WM_CHECK 2>&1; exit " +
                                           std::to_string(c.status)});
    // Names the script uses for itself, exported by the caller: the command sees the caller's.
    const auto run = run_program(kScript, arguments, {"work=mine", "status=also mine"});
    ASSERT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err, "");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(run.out, match, std::regex(R"(^(:[0-9]+) ([0-9]+) mine also mine\n)")))
        << run.out;
    const std::string display = match[1];
    const pid_t server = std::stoi(match[2]);
    EXPECT_EQ(run.out.find("window id") != std::string::npos, c.managed) << run.out;
    // Nothing of the display outlives the command.
    EXPECT_FALSE(process_exists(server));
    EXPECT_NE(run_program("/usr/bin/xdpyinfo", {"-display", display}).status, 0);
    EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + display.substr(1)));
  }
}

// A Ctrl-C at a terminal goes to its whole foreground process group: the command, which may
// still need its display to close its windows, and the script, which takes the display away
// once the command has ended, with the command's interrupt as its own status.
TEST(DisplayScript, AnInterruptEndsTheCommandWhileItsServerStillAnswers) {
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // the terminal's foreground group, as it were
  std::string script = kScript.string();
  const char* command =
      "trap 'xdpyinfo >/dev/null 2>&1 && echo answered; exit 7' INT; "
      "echo \"$HM_X_SERVER_PID\"; while :; do sleep 0.1; done";
  std::vector<char*> argv = {script.data(), const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, script.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);

  std::string out;
  const auto read_line = [&] {
    for (char c; ::read(output[0], &c, 1) == 1 && c != '\n';) out.push_back(c);
    out.push_back('\n');
  };
  read_line();  // the server's process id, once the command runs on it
  const pid_t server = std::atoi(out.c_str());
  ::kill(-pid, SIGINT);
  read_line();
  ::close(output[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);

  EXPECT_GT(server, 0) << out;
  EXPECT_EQ(out.substr(out.find('\n') + 1), "answered\n");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_FALSE(process_exists(server));
}

TEST(DisplayScript, RefusesWhatItCannotRunBeforeRunningAnything) {
  hm_testing::TempDir dir;
  const std::string ran = (dir / "ran").string();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string first_line;
  };
  const Case cases[] = {
      {{}, 2, "usage: scripts/display [--no-window-manager] [--xvfb ARGUMENT]... [--] COMMAND..."},
      {{"--no-window-manager", "--"},
       2,
       "usage: scripts/display [--no-window-manager] [--xvfb ARGUMENT]... [--] COMMAND..."},
      {{"--xvfb"}, 2, "scripts/display: --xvfb needs an argument for Xvfb"},
      {{"--xvfb", "-no-such-option", "touch", ran}, 1, "scripts/display: Xvfb did not start"},
  };
  for (const auto& c : cases) {
    const auto run = run_program(kScript, c.arguments);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.first_line);
    if (c.status == 2) {
      EXPECT_EQ(run.err, c.first_line + "\n");
    }
    // A server that would not start says why, in its own words.
    if (c.status == 1) {
      EXPECT_NE(run.err.find("Unrecognized option: -no-such-option"), std::string::npos);
    }
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(ran));
  }
}

}  // namespace
