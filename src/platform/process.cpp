// Sections: the child's side (what it is handed, how it reports, becoming the program, the
// middle process of a detached start), starting a child from the parent, the public calls
// (`start`, `wait`, `run_and_wait`, `process_has_ended`), and looking a program up on PATH with
// the lossy text of what it printed.
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/utf8.hpp"
#include "platform/descriptor.hpp"

namespace hm_platform {
namespace {

// ---------------------------------------------------------------------------------------------
// The child's side

// What a started process tells the starter through the report pipe: the program's process id
// (from the middle process of a detached start), or the step that failed with its errno. Each
// message is far below PIPE_BUF, so it arrives whole even when two processes write to the pipe.
struct Report {
  enum What : int {
    kStarted = 1,        // `value` is the program's process id
    kStreamsFailed = 2,  // `value` is errno from here on
    kDirectoryFailed = 3,
    kExecFailed = 4,
    kForkFailed = 5,
  } what;
  int value;
};

// Everything the child needs, made before it is started: after that only async-signal-safe
// calls are allowed, since other threads may have held locks (the allocator's among them). Plain
// pointers and arrays, so the child reads them without calling into any library code.
struct Prepared {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;  // this process's environment when none
  const char* directory = nullptr;
  int streams[3] = {-1, -1, -1};
  int report = -1;        // the write end of the report pipe
  bool detached = false;  // start the program from a middle process in a session of its own
};

// Children are started sharing this process's memory, with this thread stopped until each has
// executed its program or ended (what posix_spawn does): nothing is copied, so starting costs the
// same however large this process has grown. Each runs on a stack of its own, and everything it
// runs is below: no allocation, no locks, nothing instrumented that keeps shadow state.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HM_CHILD_SIDE __attribute__((no_sanitize("address")))
#elif __has_feature(thread_sanitizer)
#define HM_CHILD_SIDE __attribute__((no_sanitize("thread")))
#endif
#endif
#if !defined(HM_CHILD_SIDE) && defined(__SANITIZE_ADDRESS__)
#define HM_CHILD_SIDE __attribute__((no_sanitize("address")))
#endif
#if !defined(HM_CHILD_SIDE) && defined(__SANITIZE_THREAD__)
#define HM_CHILD_SIDE __attribute__((no_sanitize("thread")))
#endif
#ifndef HM_CHILD_SIDE
#define HM_CHILD_SIDE
#endif

// Under ThreadSanitizer the child gets a copy of the memory instead: the sanitizer's interceptors
// of the calls the child makes (dup2, write, execve) would otherwise write into the starting
// thread's own sanitizer state, which then reports races that never happened.
#if defined(__SANITIZE_THREAD__)
constexpr int kShareMemory = 0;
#else
constexpr int kShareMemory = CLONE_VM;
#endif

constexpr std::size_t kChildStack = 64 * 1024;

HM_CHILD_SIDE void send(int report, Report message) {
  ssize_t written;
  do {
    written = ::write(report, &message, sizeof message);
  } while (written < 0 && errno == EINTR);
}

// Ends the child. The system call itself: a sanitizer's _exit would wind its runtime down here,
// in memory shared with us, while this thread of ours is stopped.
[[noreturn]] HM_CHILD_SIDE void end_child(int status) {
  for (;;) ::syscall(SYS_exit_group, status);
}

[[noreturn]] HM_CHILD_SIDE void fail_in_child(int report, Report::What failed) {
  send(report, Report{failed, errno});
  end_child(127);
}

// The kernel's own signal action. Its handler and flags lead it on every architecture this builds
// for; what follows (restorer, mask) is left zero, which reads the same whatever the order.
struct KernelAction {
  void (*handler)(int);
  unsigned long flags;
  unsigned long rest[3];
};
constexpr unsigned long kSignalSetBytes = 8;  // the kernel's signal set: 64 signals

// Turns the child into the program. Returns only by exiting. Signals are read and set through the
// system calls themselves: a sanitizer's sigaction keeps a table of handlers in memory the child
// shares with us, which a reset here would change for this process too.
[[noreturn]] HM_CHILD_SIDE void become(const Prepared& prepared, int report) {
  // Every handler back to the default before any signal is let through: a handler of ours must
  // never run here, in memory the child shares with us. Ignored signals stay ignored, as exec
  // keeps them, so a launcher started under nohup starts a game that ignores hang-ups too.
  for (int signal = 1; signal < NSIG; ++signal) {
    KernelAction current{};
    if (::syscall(SYS_rt_sigaction, signal, nullptr, &current, kSignalSetBytes) != 0) continue;
    if (current.handler != SIG_DFL && current.handler != SIG_IGN) {
      const KernelAction defaults{};  // SIG_DFL
      ::syscall(SYS_rt_sigaction, signal, &defaults, nullptr, kSignalSetBytes);
    }
  }
  for (int target = 0; target < 3; ++target) {
    // The sources are all at 3 or above, so no stream overwrites another's source.
    if (::dup2(prepared.streams[target], target) < 0) fail_in_child(report, Report::kStreamsFailed);
  }
  // Nothing else of ours goes with the program: not the log, not sockets, not pipes another
  // thread is about to use. Marked rather than closed, so the report pipe lasts until exec; an
  // older kernel without the call leaves only what was already close-on-exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // The blocked set survives exec; the program starts with none blocked.
  const unsigned long none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kSignalSetBytes);
  if (prepared.directory != nullptr && ::chdir(prepared.directory) < 0) {
    fail_in_child(report, Report::kDirectoryFailed);
  }
  ::execve(prepared.program, prepared.argv, prepared.envp != nullptr ? prepared.envp : environ);
  fail_in_child(report, Report::kExecFailed);
}

HM_CHILD_SIDE int become_entry(void* prepared) {
  const auto& p = *static_cast<const Prepared*>(prepared);
  become(p, p.report);
}

// ---------------------------------------------------------------------------------------------
// Starting a child from the parent

// A stack for one child, unmapped when it goes out of scope (the child is done with it by then).
// A mapping of its own with an inaccessible page below it: the stack grows down, and a child
// that overran it faults on the guard instead of writing over our memory, which it shares.
class ChildStack {
 public:
  ChildStack()
      : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        base_(::mmap(nullptr, guard_ + kChildStack, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0)) {
    if (base_ != MAP_FAILED &&
        ::mprotect(static_cast<char*>(base_) + guard_, kChildStack, PROT_READ | PROT_WRITE) != 0) {
      const int error = errno;
      ::munmap(base_, guard_ + kChildStack);
      base_ = MAP_FAILED;
      errno = error;
    }
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, guard_ + kChildStack);
  }
  bool ok() const { return base_ != MAP_FAILED; }
  void* top() const { return static_cast<char*>(base_) + guard_ + kChildStack; }

 private:
  std::size_t guard_;
  void* base_;
};

struct Middle {
  const Prepared* prepared;
  void* stack_top;  // the program's stack
};

// The middle process of a detached start: a new session, the program as its child, then gone at
// once, so the program is adopted by init (or a subreaper) and never becomes our zombie.
HM_CHILD_SIDE int middle_entry(void* argument) {
  const auto& middle = *static_cast<const Middle*>(argument);
  const int report = middle.prepared->report;
  ::setsid();
  const pid_t program =
      ::clone(become_entry, middle.stack_top, kShareMemory | CLONE_VFORK | SIGCHLD,
              const_cast<Prepared*>(middle.prepared));
  if (program < 0) fail_in_child(report, Report::kForkFailed);
  send(report, Report{Report::kStarted, program});
  end_child(0);
}

// Starts the child (the program, or the middle process of a detached start) with every signal
// blocked on this thread meanwhile, so no handler runs in the child before it resets them.
pid_t start_child(Prepared& prepared, ChildStack& first, ChildStack& second) {
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  Middle middle{&prepared, second.top()};
  const pid_t child =
      prepared.detached
          ? ::clone(middle_entry, first.top(), kShareMemory | CLONE_VFORK | SIGCHLD, &middle)
          : ::clone(become_entry, first.top(), kShareMemory | CLONE_VFORK | SIGCHLD, &prepared);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return child;
}

pid_t wait_quietly(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, 0);
  } while (result < 0 && errno == EINTR);
  return result;
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* name = ::sigabbrev_np(signal);
    std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                       : fmt::format("signal: {}", signal);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public calls

hm_core::Result<int> start(const Spawn& spawn) {
  Prepared prepared;
  prepared.program = spawn.program.c_str();
  // execv takes non-const strings but never writes to them.
  std::vector<char*> argv;
  argv.reserve(spawn.arguments.size() + 2);
  argv.push_back(const_cast<char*>(prepared.program));
  for (const auto& argument : spawn.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  prepared.argv = argv.data();
  if (spawn.working_directory) prepared.directory = spawn.working_directory->c_str();
  // The changed environment is made here: the child may not allocate.
  std::vector<char*> envp;
  if (!spawn.environment.empty()) {
    const auto replaced = [&](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      return std::ranges::any_of(spawn.environment, [&](const std::string& change) {
        return std::string_view(change).substr(0, change.find('=')) == name;
      });
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!replaced(*entry)) envp.push_back(*entry);
    }
    for (const auto& change : spawn.environment) envp.push_back(const_cast<char*>(change.c_str()));
    envp.push_back(nullptr);
    prepared.envp = envp.data();
  }

  Descriptor null_device;
  std::array<Descriptor, 3> streams;
  const std::array<int, 3> given{spawn.standard_input, spawn.standard_output, spawn.standard_error};
  for (std::size_t i = 0; i < 3; ++i) {
    int source = given[i];
    if (source < 0) {
      if (null_device.get() < 0) {
        null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (null_device.get() < 0) {
          return hm_core::fail(hm_core::system_error("opening /dev/null", errno));
        }
      }
      source = null_device.get();
    }
    // Copies at 3 or above, so that moving them onto 0, 1 and 2 in the child cannot overwrite
    // one stream's source with another (the caller may pass 1 for standard error, say).
    streams[i].reset(::fcntl(source, F_DUPFD_CLOEXEC, 3));
    if (streams[i].get() < 0) {
      return hm_core::fail(hm_core::system_error(
          fmt::format("setting up the standard streams from descriptor {}", source), errno));
    }
    prepared.streams[i] = streams[i].get();
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) {
    return hm_core::fail(hm_core::system_error("making a pipe", errno));
  }
  Descriptor report_read(ends[0]);
  Descriptor report_write(ends[1]);

  prepared.report = report_write.get();
  prepared.detached = spawn.detached;
  ChildStack first, second;
  if (!first.ok() || !second.ok()) {
    return hm_core::fail(hm_core::system_error("making a stack for the new process", errno));
  }
  const pid_t child = start_child(prepared, first, second);
  if (child < 0) return hm_core::fail(hm_core::system_error(errno));
  report_write.reset();

  // The pipe ends when the program has been executed (close-on-exec) or every writer is gone.
  pid_t started = spawn.detached ? -1 : child;
  std::optional<Report> failure;
  for (;;) {
    Report message{};
    const ssize_t got = ::read(report_read.get(), &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (got != sizeof message) break;
    if (message.what == Report::kStarted) {
      started = message.value;
    } else {
      failure = message;
    }
  }
  if (spawn.detached || failure) {
    int status = 0;
    wait_quietly(child, &status);
  }
  if (failure) {
    if (failure->what == Report::kDirectoryFailed) {
      return hm_core::fail(hm_core::system_error(
          fmt::format("entering {}", spawn.working_directory->string()), failure->value));
    }
    if (failure->what == Report::kStreamsFailed) {
      return hm_core::fail(
          hm_core::system_error("setting up the standard streams", failure->value));
    }
    return hm_core::fail(hm_core::system_error(failure->value));
  }
  if (started < 0) return hm_core::fail(hm_core::Error("the starting process ended early"));
  return static_cast<int>(started);
}

hm_core::Result<Exited> wait(int pid) {
  int status = 0;
  if (wait_quietly(pid, &status) < 0) {
    return hm_core::fail(hm_core::system_error(fmt::format("waiting for process {}", pid), errno));
  }
  return Exited{status_text(status), WIFEXITED(status) && WEXITSTATUS(status) == 0, {}};
}

hm_core::Result<Exited> run_and_wait(const std::filesystem::path& program,
                                     std::span<const std::string> arguments,
                                     std::span<const std::string> environment) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) < 0) {
    return hm_core::fail(hm_core::system_error("making a pipe", errno));
  }
  Descriptor error_read(ends[0]);
  Descriptor error_write(ends[1]);

  Spawn spawn;
  spawn.program = program;
  spawn.arguments.assign(arguments.begin(), arguments.end());
  spawn.standard_error = error_write.get();
  spawn.environment.assign(environment.begin(), environment.end());
  auto pid = start(spawn);
  if (!pid) return hm_core::fail(std::move(pid.error()));
  error_write.reset();

  constexpr std::size_t kKept = 64 * 1024;
  std::string collected;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(error_read.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Read on past the kept part, so a talkative program never blocks on a full pipe.
    const std::size_t room = kKept - std::min(kKept, collected.size());
    collected.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
  }
  auto exited = wait(*pid);
  if (!exited) return exited;
  exited->error_output = lossy_utf8_trimmed(collected);
  return exited;
}

bool process_has_ended(int pid) {
  // 0 and negative ids name process groups, or every process, to kill.
  if (pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// ---------------------------------------------------------------------------------------------
// Looking a program up, and what it printed

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!search.empty()) {
      ::confstr(_CS_PATH, search.data(), search.size());
      search.pop_back();  // the terminating zero
    }
  }
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(search.find(':', begin), search.size());
    const std::string folder = search.substr(begin, end - begin);
    const std::filesystem::path candidate =
        std::filesystem::path(folder.empty() ? "." : folder) / name;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end >= search.size()) return std::nullopt;
    begin = end + 1;
  }
}

std::string lossy_utf8_trimmed(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const auto decoded = hm_core::decode_utf8(bytes, i)) {
      text.append(bytes.substr(i, decoded->second));
      i += decoded->second;
    } else {
      text.append(kReplacement);
      i += hm_core::ill_formed_utf8_length(bytes, i);
    }
  }
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace hm_platform
