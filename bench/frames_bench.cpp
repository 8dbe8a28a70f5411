// The launcher's window on an X server (Xvfb with llvmpipe), beside its peers in one run:
//
//   exec to first frame   the launcher (--demo failed) from its exec until its first frame is on
//                         screen, beside a bare SDL window's first cleared frame with the same
//                         GL context and the whole --screenshot process of the same stage
//   idle frame loop       the CPU the window's process spends a second while it shows a still
//                         screen (the failed stage) and while it shows a moving one (the demo's
//                         script), beside a bare SDL window that clears and swaps a GL 3.3 core
//                         context every 16 ms with vertical sync
//
// Run through bench/window-frames, which starts the X server and a window manager and passes
// the launcher (HM_LAUNCHER). Each figure is per process: the X server's own share is printed as
// x_server_percent.
#include <GL/gl.h>
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "machine_load.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string g_launcher;
std::string g_self;
fs::path g_scratch;
pid_t g_x_server = -1;

// The bare peer: a borderless 640 x 380 SDL window with the launcher's GL attributes, cleared
// and swapped every 16 ms, until killed.
int bare_swap_loop() {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window =
      SDL_CreateWindow("bare swap loop", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 640, 380,
                       SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS);
  if (window == nullptr) return 1;
  SDL_GLContext context = SDL_GL_CreateContext(window);
  if (context == nullptr) return 1;
  SDL_GL_SetSwapInterval(1);
  for (;;) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
      if (event.type == SDL_QUIT) return 0;
    }
    glClearColor(0.05f, 0.05f, 0.08f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window);
    SDL_Delay(16);
  }
}

// A program started for the benchmark, killed and reaped when dropped.
class Started {
 public:
  Started(const std::string& program, std::vector<std::string> arguments) {
    auto started = hm_platform::start({.program = program, .arguments = std::move(arguments)});
    if (started) pid_ = *started;
  }
  ~Started() { stop(); }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// User and system CPU time of `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Whether anything on the screen where the 640 x 380 window is centred is not black (the
// server's background is black, and so is a mapped window before its first frame).
bool lit(Display* display) {
  const int screen = DefaultScreen(display);
  const int x = (DisplayWidth(display, screen) - 640) / 2;
  const int y = (DisplayHeight(display, screen) - 380) / 2;
  XImage* image =
      XGetImage(display, RootWindow(display, screen), x, y, 640, 380, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  bool any = false;
  for (int row = 0; row < 380 && !any; row += 2) {
    for (int column = 0; column < 640; column += 2) {
      if ((XGetPixel(image, column, row) & 0xffffff) != 0) {
        any = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return any;
}

// When the window's place on screen first shows light. The screen is read back only when the
// X server reports drawing on it (the damage extension): reading it back in a tight loop took
// most of a core from the very processes being timed, on a machine with two.
std::optional<Clock::time_point> first_light(Display* display, Clock::time_point deadline) {
  if (lit(display)) return Clock::now();
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    std::fprintf(stderr, "the X server has no damage extension\n");
    std::exit(1);
  }
  const Window root = RootWindow(display, DefaultScreen(display));
  const Damage damage = XDamageCreate(display, root, XDamageReportNonEmpty);
  XSync(display, False);
  std::optional<Clock::time_point> found;
  while (!found && Clock::now() < deadline) {
    bool drawn = false;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      drawn |= event.type == damage_event + XDamageNotify;
    }
    if (drawn) {
      XDamageSubtract(display, damage, None, None);
      if (lit(display)) found = Clock::now();
      continue;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    ::poll(&connection, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50)));
  }
  XDamageDestroy(display, damage);
  XSync(display, True);  // drops the events of the damage just destroyed
  return found;
}

// Waits until the screen where the window goes is black again (the last one has gone).
bool screen_dark(Display* display) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    if (!first_light(display, Clock::now() + std::chrono::milliseconds(5))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Exec to the first light on screen of `program`, a window program that draws something.
void exec_to_first_frame(benchmark::State& state, const std::string& program,
                         const std::vector<std::string>& arguments) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) {
    if (!screen_dark(display)) {
      state.SkipWithError("the screen did not clear");
      break;
    }
    const auto began = Clock::now();
    Started shown(program, arguments);
    const auto lit = first_light(display, began + std::chrono::seconds(20));
    if (!lit) {
      state.SkipWithError("no frame within 20 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*lit - began).count());
  }
  XCloseDisplay(display);
}

void BM_LauncherExecToFirstFrame(benchmark::State& state) {
  exec_to_first_frame(state, g_launcher,
                      {"--demo", "failed", "--log", (g_scratch / "frames.log").native()});
}

void BM_BareSwapLoopExecToFirstFrame(benchmark::State& state) {
  exec_to_first_frame(state, g_self, {"--bare-swap-loop"});
}

void BM_ScreenshotProcess(benchmark::State& state) {
  const std::string picture = (g_scratch / "failed.png").native();
  for (auto _ : state) {
    const auto began = Clock::now();
    auto started = hm_platform::start(
        {.program = g_launcher,
         .arguments = {"--screenshot", picture, "--at", "failed", "--log",
                       (g_scratch / "shot.log").native()}});
    const bool made = started && [&] {
      const auto exited = hm_platform::wait(*started);
      return exited && exited->success;
    }();
    if (!made) {
      state.SkipWithError("the screenshot failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
  }
}

// CPU a second of a window program over three seconds, after `settle` for it to come up and
// finish fading in.
void measure_cpu(benchmark::State& state, const std::string& program,
                 const std::vector<std::string>& arguments) {
  double process = 0, server = 0, wall = 0;
  for (auto _ : state) {
    Started shown(program, arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const double process_before = cpu_seconds(shown.pid());
    const double server_before = cpu_seconds(g_x_server);
    const auto began = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    process += cpu_seconds(shown.pid()) - process_before;
    server += cpu_seconds(g_x_server) - server_before;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  if (wall > 0) {
    state.counters["core_percent"] = 100 * process / wall;
    state.counters["x_server_percent"] = 100 * server / wall;
  }
}

void BM_LauncherStillScreen(benchmark::State& state) {
  measure_cpu(state, g_launcher,
              {"--demo", "failed", "--log", (g_scratch / "still.log").native()});
}

void BM_LauncherMovingScreen(benchmark::State& state) {
  measure_cpu(state, g_launcher, {"--demo", "--log", (g_scratch / "moving.log").native()});
}

void BM_BareSwapLoop(benchmark::State& state) {
  measure_cpu(state, g_self, {"--bare-swap-loop"});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--bare-swap-loop") == 0) return bare_swap_loop();
  const char* launcher = std::getenv("HM_LAUNCHER");
  const char* server = std::getenv("HM_X_SERVER_PID");
  if (launcher == nullptr || server == nullptr || std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr,
                 "run through bench/window-frames (HM_LAUNCHER, HM_X_SERVER_PID, DISPLAY)\n");
    return 1;
  }
  g_launcher = launcher;
  g_x_server = std::atoi(server);
  g_self = fs::canonical("/proc/self/exe").native();
  g_scratch = fs::temp_directory_path() / ("hollowmere-frames-" + std::to_string(::getpid()));
  fs::create_directories(g_scratch);
  std::printf("load %s\n", hm_bench::load_average().c_str());

  // Times of single starts (ten each), then CPU over windows of seconds (two each).
  const struct {
    const char* name;
    void (*run)(benchmark::State&);
    benchmark::TimeUnit unit;
    int iterations;
  } benches[] = {
      {"launcher_exec_to_first_frame", BM_LauncherExecToFirstFrame, benchmark::kMillisecond, 10},
      {"bare_sdl_gl_exec_to_first_frame", BM_BareSwapLoopExecToFirstFrame, benchmark::kMillisecond,
       10},
      {"screenshot_process", BM_ScreenshotProcess, benchmark::kMillisecond, 10},
      {"launcher_still_screen", BM_LauncherStillScreen, benchmark::kSecond, 2},
      {"launcher_moving_screen", BM_LauncherMovingScreen, benchmark::kSecond, 2},
      {"bare_sdl_gl_swap_loop", BM_BareSwapLoop, benchmark::kSecond, 2},
  };
  for (const auto& bench : benches) {
    benchmark::RegisterBenchmark(bench.name, bench.run)
        ->Unit(bench.unit)
        ->UseManualTime()
        ->Iterations(bench.iterations);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("load after %s\n", hm_bench::load_average().c_str());
  std::error_code ignored;
  fs::remove_all(g_scratch, ignored);
  return 0;
}
