/*
 * Answers questions about the running process through direct system calls and hands the results
 * back as library types. The functions keep no state between calls, so they may be called in any
 * order. Where the system gives no length in advance, the buffer starts at 256 bytes and doubles
 * until the answer fits.
 */
#include "platform/this_process.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace hm_platform {

hm_core::Result<std::filesystem::path> current_exe() {
  std::string buffer(256, '\0');
  for (;;) {
    // readlink cuts a long path without an error and adds no terminator, so the returned length is
    // the only guide: 256 in a 256-byte buffer is ambiguous and leads to a retry with 512.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return hm_core::fail(hm_core::system_error("finding the running executable", errno));
    }
    // A result that fills the buffer may have been cut short: try again with more room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

hm_core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  std::filesystem::path whole = path;
  if (!path.is_absolute()) {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) {
        return hm_core::fail(hm_core::system_error("finding the working folder", errno));
      }
      buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    // An empty `path` leaves a trailing separator here, which the steps below remove.
    whole = std::filesystem::path(buffer) / path;
  }
  // Normalising keeps one trailing separator: "i1//" becomes "i1/", which has no file name, and
  // its parent is "i1". The root has no relative part, so it is left as "/".
  whole = whole.lexically_normal();
  // "/games/i1/" and "/games/i1" are one folder; its log lines name it the one way.
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home_folder() {
  auto home = environment("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(std::move(*home));
}

int process_id() { return static_cast<int>(::getpid()); }

std::string host_name() {
  // The last byte is withheld from gethostname and stays zero, so even a name cut short is
  // terminated.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "unknown";
  return std::string(name.data());
}

WallTime wall_time() {
  timespec now{};
  // CLOCK_REALTIME is always there; the call fails only for an unknown clock.
  (void)::clock_gettime(CLOCK_REALTIME, &now);
  return {std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(now.tv_sec))),
          static_cast<std::uint32_t>(now.tv_nsec)};
}

std::uint32_t user_id() { return static_cast<std::uint32_t>(::geteuid()); }

void sleep_for(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  // 1500 ms becomes 1 second and 500,000,000 ns; the nanosecond part must stay below one second or
  // nanosleep refuses it.
  timespec left{static_cast<time_t>(delay.count() / 1000),
                static_cast<long>(delay.count() % 1000) * 1'000'000L};
  // An interrupted nanosleep writes the time remaining back into `left`, so the next round waits
  // only for the rest.
  while (::nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

bool is_terminal(const File& file) { return file.is_open() && ::isatty(file.handle()) == 1; }

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace hm_platform
