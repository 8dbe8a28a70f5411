// Starting other programs: the game, a newer launcher, the system's dialog and copy tools.
// Programs are run by path with their arguments as given, never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hm_platform {

struct Spawn {
  std::filesystem::path program;       // run by path, never through a shell
  std::vector<std::string> arguments;  // after the program name, passed as they are
  std::optional<std::filesystem::path> working_directory;  // none: this process's
  // Descriptors the child gets as its standard streams; -1 is the null device. They stay owned
  // by the caller. Every other descriptor of this process is closed in the child.
  int standard_input = -1, standard_output = -1, standard_error = -1;
  // In its own session, never waited for, and not a child of this process at all: it is never
  // left as a zombie here and is not killed when this process or its process group ends.
  bool detached = false;
  // "NAME=value" entries the program gets over this process's environment, replacing a variable
  // of the same name. Empty: this process's environment as it is.
  std::vector<std::string> environment;
};

// Starts the process with this process's environment (and `environment`'s changes) and returns
// its process id. Returns only
// once the program has been executed, so a program that cannot be run (missing, not executable,
// not a program) fails here with the system's reason alone; the caller adds what it was
// starting. A working directory that cannot be entered fails with "entering {}" over the
// reason. A process started without `detached` is this process's child: reap it with `wait`.
// The program starts with no signal blocked and no handler of ours; a signal this process
// ignores stays ignored, as exec keeps it (a launcher run under nohup starts a game that ignores
// hang-ups too). Safe on any thread.
hm_core::Result<int> start(const Spawn& spawn);

struct Exited {
  std::string status_text;   // "exit status: 1", "signal: 9 (SIGKILL)"
  bool success = false;      // exited with status 0
  std::string error_output;  // standard error as UTF-8 (bad bytes replaced), trimmed of space
};

// Waits for the child `pid` (started without `detached`) to end. Its error output is empty.
// Fails with "waiting for process {}" over the system's reason.
hm_core::Result<Exited> wait(int pid);

// Runs `program` with `arguments` (and `environment` over this process's, as Spawn takes it),
// its standard input and output on the null device, waits for it and keeps its standard error
// (the first 64 KiB of it). Fails only when it cannot be started, with the system's reason
// alone; an unsuccessful exit is an `Exited`.
hm_core::Result<Exited> run_and_wait(const std::filesystem::path& program,
                                     std::span<const std::string> arguments,
                                     std::span<const std::string> environment = {});

// Whether the process `pid` has ended: true only when the system says no process has that id
// (ESRCH). A running process, one of another user, a zombie not yet reaped, and any id that is
// not a single process's (0 or less) are all "not ended". A reused id reads as running.
bool process_has_ended(int pid);

// The first executable regular file called `name` in the folders of PATH (the system's default
// search path when PATH is unset; an empty entry is the working directory). A name with a slash
// is not searched for. None when nothing is found.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD, white space trimmed at both ends.
std::string lossy_utf8_trimmed(std::string_view bytes);

}  // namespace hm_platform
