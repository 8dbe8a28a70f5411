/*
 * Runs small system programs and shell scripts for real, and compares what they print, how they
 * end and what the kernel says about them with what was asked for. Output goes to a file in a
 * temporary folder or through a pipe. An ordinary child is reaped with `wait_ok` before its output
 * file is read; a detached one cannot be reaped, so its test polls its id or holds it on a pipe
 * until it may go on. Signal dispositions and environment variables belong to the whole test
 * process, so the tests that change them undo the change at their end.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace hm_platform {
namespace {

using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::write_file;
using ::testing::HasSubstr;

// A file opened for writing, closed with the test.
struct OutputFile {
  // Close-on-exec, so a child gets the file only as the stream it is assigned to. Truncated, so a
  // loop that opens the same path again starts from an empty file.
  explicit OutputFile(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~OutputFile() { ::close(fd); }
  int fd;
};

// Both ends are close-on-exec, and -1 marks an end already closed, so a test may close one early
// and the destructor will not close that number a second time.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (ends[0] >= 0) ::close(ends[0]);
    ends[0] = -1;
  }
  void close_write() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  // Reads until the end of the stream, which comes only when no process holds the write end any
  // more. Call `close_write` first, or the read waits for ever on our own copy.
  std::string read_all() {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
    return text;
  }
  int ends[2] = {-1, -1};
};

// Reaps a child that must be waitable. A failed wait is recorded without stopping the test, and
// the empty `Exited` given back has `success` false, so the caller's own check fails too.
Exited wait_ok(int pid) {
  auto exited = wait(pid);
  EXPECT_TRUE(exited.has_value());
  return exited.value_or(Exited{});
}

TEST(ProcessStart, PassesArgumentsAsTheyAreWithoutAShell) {
  TempDir dir;
  OutputFile out(dir / "out");
  // printf repeats its format until the arguments run out, so each argument shows in its own
  // brackets: six arguments give six pairs, and the empty one gives "[]". A shell would have
  // expanded $HOME, split "two words" and run the echo.
  Spawn spawn{.program = "/usr/bin/printf",
              .arguments = {"[%s]", "two words", "$HOME", "", "'\"\\", "; echo no", "-- x"}};
  spawn.standard_output = out.fd;
  auto pid = start(spawn);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_TRUE(wait_ok(*pid).success);
  EXPECT_EQ(read_file(dir / "out"), "[two words][$HOME][]['\"\\][; echo no][-- x]");
}

TEST(ProcessStart, GivesTheChosenStreamsDirectoryAndNothingToRead) {
  TempDir dir;
  std::filesystem::create_directory(dir / "work");
  OutputFile out(dir / "out");
  // Both output streams on one descriptor, which is also a number the child uses itself.
  Spawn spawn{.program = "/bin/sh",
              .arguments = {"-c", "pwd; cat; echo read-nothing; echo to-error >&2"},
              .working_directory = dir / "work"};
  // Duplicates of one descriptor share one file offset, so the two streams' lines follow each
  // other instead of overwriting. Standard input is left at -1, the null device, where cat meets
  // the end at once and the script goes on.
  spawn.standard_output = out.fd;
  spawn.standard_error = out.fd;
  auto pid = start(spawn);
  ASSERT_TRUE(pid) << pid.error().to_string();
  EXPECT_TRUE(wait_ok(*pid).success);
  // The temporary folder may be reached through a symbolic link, while pwd prints the resolved
  // path, so the expected path is resolved as well.
  EXPECT_EQ(read_file(dir / "out"),
            std::filesystem::canonical(dir / "work").string() + "\nread-nothing\nto-error\n");
}

TEST(ProcessStart, GivesTheProgramOurEnvironmentWithTheChangesAsked) {
  TempDir dir;
  ::setenv("ZZ_CHANGED", "ours", 1);
  ::setenv("ZZ_KEPT", "ours", 1);
  struct Case {
    std::vector<std::string> changes;
    std::string seen;
  };
  // The script keeps the ZZ_ variables alone and sorts them, so neither the rest of the
  // environment nor its order matters. A variable given twice would show as an extra line.
  const Case cases[] = {
      {{}, "ZZ_CHANGED=ours\nZZ_KEPT=ours\n"},
      // Replaced once, not given twice; added; a value holding "=" kept whole.
      {{"ZZ_CHANGED=its own", "ZZ_ADDED=a=b"}, "ZZ_ADDED=a=b\nZZ_CHANGED=its own\nZZ_KEPT=ours\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    OutputFile out(dir / "out");
    Spawn spawn{.program = "/bin/sh", .arguments = {"-c", "env | grep '^ZZ_' | sort"}};
    spawn.standard_output = out.fd;
    spawn.environment = c.changes;
    auto pid = start(spawn);
    ASSERT_TRUE(pid) << pid.error().to_string();
    EXPECT_TRUE(wait_ok(*pid).success);
    EXPECT_EQ(read_file(dir / "out"), c.seen);
  }
  // Ours is left as it was.
  EXPECT_STREQ(std::getenv("ZZ_CHANGED"), "ours");
  // An added variable must reach the child without passing through this process's own environment.
  EXPECT_EQ(std::getenv("ZZ_ADDED"), nullptr);
  ::unsetenv("ZZ_CHANGED");
  ::unsetenv("ZZ_KEPT");
}

// Children start in memory they share with us until they run their program: none of our
// handlers may run there, and the program starts with every disposition at its default and no
// signal blocked, whatever this thread had.
// The "SigIgn:" line of a /proc/PID/status text: the ignored signals as a hexadecimal mask.
std::string ignored_signals(const std::string& status) {
  // The line is returned without its newline. Text lacking it, such as an empty status file, gives
  // "none", which then fails a comparison with a real mask instead of throwing.
  const auto at = status.find("SigIgn:\t");
  if (at == std::string::npos) return "none";
  return status.substr(at, status.find('\n', at) - at);
}

// Sets up one signal of each sort: SIGUSR1 has a handler, SIGUSR2, SIGPIPE and SIGHUP are ignored,
// and SIGTERM is blocked. Exec itself drops handlers but carries the blocked mask over, so an
// empty SigBlk in the program means the mask was cleared before it ran.
TEST(ProcessStart, TheProgramGetsNoHandlerOrMaskOfOursButKeepsWhatWeIgnore) {
  struct sigaction handler {};
  handler.sa_handler = [](int) {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_usr1, old_usr2, old_pipe, old_hup;
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &old_usr1), 0);
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  // What nohup does before it starts a program.
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  sigset_t blocked, previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // Ours, with SIGHUP, SIGUSR2 and SIGPIPE among them (and whatever we were started ignoring).
  const std::string ours = ignored_signals(read_file("/proc/self/status"));
  // Signal n is bit n - 1 of the mask. With the x86 numbers, SIGHUP (1) is 0x1, SIGUSR2 (12) is
  // 0x800 and SIGPIPE (13) is 0x1000, so the mask holds at least 0x1801. This proves the setup
  // before any child is compared with it.
  const unsigned long long mask = std::stoull(ours.substr(ours.find('\t') + 1), nullptr, 16);
  for (const int signal : {SIGHUP, SIGUSR2, SIGPIPE}) {
    EXPECT_NE(mask & (1ULL << (signal - 1)), 0U) << ours;
  }

  for (const bool detached : {false, true}) {
    TempDir dir;
    OutputFile out(dir / "status");
    // cat sets no handler of its own, so its status shows what it was started with.
    Spawn spawn{.program = "/bin/cat", .arguments = {"/proc/self/status"}, .detached = detached};
    spawn.standard_output = out.fd;
    auto pid = start(spawn);
    ASSERT_TRUE(pid) << pid.error().to_string();
    if (!detached) {
      EXPECT_TRUE(wait_ok(*pid).success);
    }
    // A detached program cannot be waited for, so its id is polled until it is gone, for at most
    // 500 times 10 ms, about 5 seconds. Reading the file sooner could find it empty or half
    // written. An ordinary child has been reaped already, so the loop ends at its first look.
    for (int i = 0; i < 500 && ::kill(*pid, 0) == 0; ++i) ::usleep(10'000);
    const auto status = read_file(dir / "status");
    for (const char* line : {"SigBlk:\t0000000000000000\n", "SigCgt:\t0000000000000000\n"}) {
      EXPECT_THAT(status, HasSubstr(line)) << (detached ? "detached" : "child");
    }
    // The whole mask is compared, so a signal the test runner itself was started ignoring does not
    // upset the result.
    EXPECT_EQ(ignored_signals(status), ours) << (detached ? "detached" : "child");
  }

  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGHUP, &old_hup, nullptr);
}

TEST(ProcessStart, KeepsOurOtherDescriptorsAway) {
  TempDir dir;
  OutputFile out(dir / "out");
  // Not close-on-exec, as a careless library might leave one.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 exist in the child as its standard streams, so only a number from 3 up can show
  // a leak.
  ASSERT_GE(leaky, 3);
  Spawn spawn{.program = "/bin/sh",
              .arguments = {"-c", "test -e /proc/self/fd/" + std::to_string(leaky) +
                                      " && echo leaked || echo closed"}};
  spawn.standard_output = out.fd;
  auto pid = start(spawn);
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error().to_string();
  wait_ok(*pid);
  EXPECT_EQ(read_file(dir / "out"), "closed\n");
}

TEST(ProcessStart, ReportsWhatCannotBeRunForBothKinds) {
  TempDir dir;
  // Three things that exist but cannot be run: a file without the execute bit, a folder, and an
  // executable file in no known program format. A shell would try the last as a script; here it
  // must be an error.
  write_file(dir / "plain", "just text\n");
  write_file(dir / "no-program", "just text\n");
  std::filesystem::permissions(dir / "no-program", std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir / "folder");
  struct Case {
    std::filesystem::path program;
    std::optional<std::filesystem::path> directory;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", std::nullopt, "No such file or directory"},
      {dir / "plain", std::nullopt, "Permission denied"},
      {dir / "folder", std::nullopt, "Permission denied"},
      {dir / "no-program", std::nullopt, "Exec format error"},
      {"/bin/true", dir / "gone",
       "entering " + (dir / "gone").string() + ": No such file or directory"},
  };
  // A detached start has to pass the same reason back, although the program is not this process's
  // child.
  for (const bool detached : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.program.string() + (detached ? " detached" : ""));
      auto pid = start(
          Spawn{.program = c.program, .working_directory = c.directory, .detached = detached});
      ASSERT_FALSE(pid);
      EXPECT_EQ(pid.error().to_string(), c.error);
    }
  }
  // Every failed start was reaped: nothing is left for us to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no child at all. The wait covers the whole process, so a child
  // left unreaped by an earlier test would fail here too.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessStart, DetachedIsNotOurChildAndHasItsOwnSession) {
  Pipe input;
  Spawn spawn{.program = "/bin/sh", .arguments = {"-c", "read line"}, .detached = true};
  // The shell stays in `read line` until something arrives on the pipe, so it is sure to be alive
  // while its id, session and group are looked at.
  spawn.standard_input = input.ends[0];
  auto pid = start(spawn);
  ASSERT_TRUE(pid) << pid.error().to_string();
  // It is running (blocked on its input) and was never ours to reap, so it can never be a
  // zombie of this process.
  EXPECT_EQ(::kill(*pid, 0), 0);
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(::getsid(*pid), ::getsid(0));
  EXPECT_NE(::getpgid(*pid), ::getpgrp());
  // Ends the shell's read, so that it finishes and does not outlive the test.
  ASSERT_EQ(::write(input.ends[1], "\n", 1), 1);
}

TEST(ProcessStart, DetachedOutlivesTheKilledStarterAndItsGroup) {
  Pipe input, output, told;
  // The killed launcher has to be a separate process, so the test forks one. Three pipes tie the
  // parties together: `input` holds the program back, `output` carries its answer, and `told` says
  // that the start is done.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // A launcher in its own process group that starts a program and is then killed.
    ::setpgid(0, 0);
    Spawn spawn{
        .program = "/bin/sh", .arguments = {"-c", "read line; echo alive"}, .detached = true};
    spawn.standard_input = input.ends[0];
    spawn.standard_output = output.ends[1];
    // Sent only after `start` has returned and the starter has entered its own group, so the
    // parent cannot kill too early or signal a group that does not exist yet.
    const int ok = start(spawn) ? 1 : 0;
    (void)!::write(told.ends[1], &ok, sizeof ok);
    ::pause();
    ::_exit(0);
  }
  // With our copy closed, a starter that dies before reporting gives end of file here instead of a
  // read that never returns.
  told.close_write();
  int ok = 0;
  ASSERT_EQ(::read(told.ends[0], &ok, sizeof ok), static_cast<ssize_t>(sizeof ok));
  ASSERT_EQ(ok, 1);
  // A negative id signals the whole process group, which would take the program too if it had
  // stayed in the starter's group.
  ASSERT_EQ(::kill(-starter, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Once our read end is closed the detached program is the only reader, so the write below cannot
  // succeed if the program is gone. Closing our write end of `output` lets `read_all` finish when
  // the program exits.
  input.close_read();
  output.close_write();
  ASSERT_EQ(::write(input.ends[1], "\n", 1), 1);
  EXPECT_EQ(output.read_all(), "alive\n");
}

TEST(ProcessRunAndWait, TellsHowItEndedAndWhatItSaid) {
  struct Case {
    std::string script;
    std::string status_text;
    bool success;
    std::string error_output;
  };
  // In turn: standard output is not kept; white space is trimmed at both ends but not inside; the
  // byte \377 and the cut-off sequence \342\202 become one U+FFFD each; and a shell that kills
  // itself is reported by signal, with what it said before.
  const Case cases[] = {
      {"echo fine; exit 0", "exit status: 0", true, ""},
      {"printf '  \\n broken: no room \\n\\n' >&2; exit 3", "exit status: 3", false,
       "broken: no room"},
      {"printf 'bad \\377 byte, cut \\342\\202' >&2; exit 1", "exit status: 1", false,
       "bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD"},
      {"echo dying >&2; kill -9 $$", "signal: 9 (SIGKILL)", false, "dying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string arguments[] = {"-c", c.script};
    auto exited = run_and_wait("/bin/sh", arguments);
    ASSERT_TRUE(exited) << exited.error().to_string();
    EXPECT_EQ(exited->status_text, c.status_text);
    EXPECT_EQ(exited->success, c.success);
    EXPECT_EQ(exited->error_output, c.error_output);
  }
}

TEST(ProcessRunAndWait, KeepsTheStartOfAFloodOfErrorOutput) {
  // Far more than a pipe holds: the program must not block on it.
  const std::string arguments[] = {"-c", "head -c 1000000 /dev/zero | tr '\\0' x >&2; exit 2"};
  auto exited = run_and_wait("/bin/sh", arguments);
  ASSERT_TRUE(exited) << exited.error().to_string();
  EXPECT_EQ(exited->status_text, "exit status: 2");
  // Of the 1,000,000 bytes written, the first 65,536 are kept, and the exit status is still the
  // script's own.
  EXPECT_EQ(exited->error_output, std::string(64 * 1024, 'x'));
}

TEST(ProcessRunAndWait, FailsWithTheReasonWhenItCannotStart) {
  auto exited = run_and_wait("/nonexistent/zenity", {});
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().to_string(), "No such file or directory");
}

TEST(ProcessFindOnPath, FindsExecutableFilesOnly) {
  TempDir dir;
  for (const char* folder : {"a", "b", "c"}) std::filesystem::create_directory(dir / folder);
  // The first two folders hold decoys, a file that is not executable and a folder called "tool".
  // The search must pass over both and go on to the third.
  write_file(dir / "a" / "tool", "not runnable");
  std::filesystem::create_directory(dir / "b" / "tool");  // a folder of that name
  write_file(dir / "c" / "tool", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "c" / "tool", std::filesystem::perms::owner_all);

  const char* saved = std::getenv("PATH");
  // Copied, because changing PATH may invalidate the pointer getenv returned.
  const std::string old_path = saved != nullptr ? saved : "";
  const std::string path =
      (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string();
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(find_on_path("tool"), dir / "c" / "tool");
  EXPECT_EQ(find_on_path("other"), std::nullopt);
  EXPECT_EQ(find_on_path("c/tool"), std::nullopt);
  EXPECT_EQ(find_on_path(""), std::nullopt);
  ::unsetenv("PATH");
  // Where sh is in both /bin and /usr/bin, this holds only if the default path has /bin first.
  EXPECT_EQ(find_on_path("sh"), std::filesystem::path("/bin/sh"));
  if (saved != nullptr) ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ProcessText, DecodesUtf8WithReplacementsAndTrims) {
  struct Case {
    std::string bytes, text;
  };
  // The number of replacements matters: a byte that cannot continue a valid sequence gets its own,
  // so the overlong pair gives two and the surrogate three, while a valid start cut short gives
  // one. The literals are split before "b" because a hexadecimal escape would take the b as
  // another digit.
  const Case cases[] = {
      {" \t plain \n", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAE"},
      {"a\xC0\xAF"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},  // overlong
      {"a\xED\xA0\x80"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},  // surrogate
      {"a\xF0\x9F\x8E"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // cut short: one replacement
      {"\xFF", "\xEF\xBF\xBD"},
      {"  \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8_trimmed(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace hm_platform
