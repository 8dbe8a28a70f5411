// A library for LD_PRELOAD that holds a program's wall clock still at HM_FIXED_CLOCK, a count of
// seconds since 1970 (negative before it), so a scenario can run the launcher on any date and
// know every time it writes. Every other clock (the monotonic ones that time-outs and frames use)
// and the wall clock of a process without the variable are the system's own.
//
// It neither allocates nor looks symbols up, and asks the kernel directly for the clocks it does
// not hold: it runs before any allocator or sanitizer has started, and calls from their start-up
// must not come back into them (libfaketime's lookups deadlock in jemalloc's start-up).
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

std::optional<std::int64_t> fixed_seconds() {
  const char* text = std::getenv("HM_FIXED_CLOCK");
  if (text == nullptr || *text == '\0') return std::nullopt;
  const bool negative = *text == '-';
  if (negative) ++text;
  std::int64_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return std::nullopt;
    value = value * 10 + (*text - '0');
  }
  return negative ? -value : value;
}

bool is_wall_clock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (is_wall_clock(clock)) {
    if (const auto seconds = fixed_seconds()) {
      now->tv_sec = static_cast<time_t>(*seconds);
      now->tv_nsec = 0;
      return 0;
    }
  }
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
}

int gettimeofday(struct timeval* now, void* zone) {
  if (now != nullptr) {
    if (const auto seconds = fixed_seconds()) {
      now->tv_sec = static_cast<time_t>(*seconds);
      now->tv_usec = 0;
      return 0;
    }
  }
  return static_cast<int>(::syscall(SYS_gettimeofday, now, zone));
}

time_t time(time_t* now) {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  if (now != nullptr) *now = wall.tv_sec;
  return wall.tv_sec;
}

}  // extern "C"
