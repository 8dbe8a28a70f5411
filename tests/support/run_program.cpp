/*
 * Starts a program with its output sent to scratch files, waits for it with a time limit and
 * gathers the result. run_program builds the environment and argument arrays, spawns the child and
 * leaves the waiting to ended_within, which does not reap it. A child that runs out of time is
 * shown to gdb by thread_stacks while it still lives, and only then killed. Either way the child
 * is reaped before its output is read.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/temp_dir.hpp"

extern char** environ;

namespace hm_testing {

bool ended_within(pid_t child, std::chrono::seconds patience) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) return true;  // no way to wait with a limit: wait without one
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int got = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out again after each interrupting signal. It is held at 0 or more
    // because poll takes a negative timeout as no limit at all.
    got = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (got >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  // Only 0 means the time ran out; an error from poll counts as ended, which leaves the caller to
  // wait in waitpid.
  return got != 0;
}

std::string thread_stacks(int pid) {
  TempDir scratch;
  const std::string out = (scratch / "stacks").string();
  const std::string command = fmt::format(
      "gdb -nx -batch -p {} -ex 'thread apply all bt' > '{}' 2>&1 < /dev/null", pid, out);
  // A missing gdb ends up here too, with the shell's own message in the output file.
  if (std::system(command.c_str()) != 0) {
    return fmt::format("(gdb could not show the threads of process {})\n", pid) +
           (std::filesystem::exists(out) ? read_file(out) : "");
  }
  return read_file(out);
}

RunResult run_program(const std::filesystem::path& program,
                      const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, std::chrono::seconds patience) {
  TempDir scratch;
  const std::string out_path = (scratch / "out").string();
  const std::string err_path = (scratch / "err").string();

  std::vector<std::string> env;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry(*each);
    // The name keeps its equals sign, so an added PATH=/x replaces PATH=/bin but leaves PATHS=1
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& added : environment) replaced = replaced || added.starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), environment.begin(), environment.end());

  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // These pointers reach into env, which must not change from here until the spawn.
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files, unlike pipes, never fill up and block a program that prints a lot while nobody reads.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t child = 0;
  // posix_spawn does not search PATH, so the program must be given as a path. It returns the error
  // number itself and does not report through errno.
  const int started =
      posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);

  RunResult result;
  if (started != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(started);
    return result;
  }
  if (!ended_within(child, patience)) {
    result.hung = true;
    ADD_FAILURE() << program << " has not ended after " << patience.count() << " s; its threads:\n"
                  << thread_stacks(child);
    ::kill(child, SIGKILL);
  }
  int wait_status = 0;
  while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal, the kill above included, keeps the status -1.
  if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace hm_testing
