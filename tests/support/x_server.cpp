#include "support/x_server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "support/run_program.hpp"

// Xlib last: its macros (None, Status, Bool) would otherwise reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

extern char** environ;

namespace hm_testing {
namespace {

using Clock = std::chrono::steady_clock;

// A session bus address that refuses at once, set before any test starts a thread, for every
// program a test starts here. An X server of ours has no session bus beside it, and without an
// address libdbus (which SDL opens as its event loop starts) forks the launcher to autolaunch one
// through dbus-launch. Under the AddressSanitizer that child can hang for good before its exec,
// on an allocator lock another of the launcher's threads held at the fork, and the window with
// it. A bus that is there or plainly not there, as on a desktop, is answered at once. An address
// this process was given is kept.
const bool kNoAutolaunchedBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/hollowmere-tests/session-bus", 0);
  return true;
}();

// This process's environment with `changes` applied: "NAME=value" sets, "NAME" removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string_view entry(*each);
    const auto name = entry.substr(0, entry.find('='));
    bool changed = false;
    for (const auto& change : changes) {
      changed = changed || change.substr(0, change.find('=')) == name;
    }
    if (!changed) env.emplace_back(entry);
  }
  for (const auto& change : changes) {
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& changes, posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attributes = nullptr) {
  std::vector<std::string> env = environment_with(changes);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int started =
      posix_spawnp(&pid, program.c_str(), actions, attributes, argv.data(), envp.data());
  if (started != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(started);
    return -1;
  }
  return pid;
}

// Whether `pid` ended within `seconds`; reaped if so.
bool ended_within(pid_t pid, int seconds) {
  if (!hm_testing::ended_within(pid, std::chrono::seconds(seconds))) return false;
  waitpid(pid, nullptr, 0);
  return true;
}

// The standard output of `line` run by the shell. The shell gets no other descriptor of this
// process: a test thread runs X tools while the window's thread may be inside a library that
// is reading a pipe of its own (libdbus waiting on its bus launcher, say), and a tool holding
// that pipe's other end would keep it waiting for as long as the tool runs.
std::string shell_output(const std::string& line) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const pid_t pid = spawn("/bin/sh", {"-c", line}, {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace

// Programs on a real X server load Mesa's GL driver, which SDL unloads before exit: what the driver
// keeps for the process's life can then be neither named nor told apart from our own allocations,
// so the leak check is off in these programs and in the launchers they start. Address and
// undefined-behaviour checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }

XServer::XServer(bool window_manager, const std::vector<std::string>& options) {
  setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
  // The display script brings up the server (and the window manager) as it does for the scripts
  // and benchmarks, and keeps them while its command runs: a command that prints the display and
  // waits for its input to close, which this object holds until it is dropped, or until this
  // process ends in any way.
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  if (pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(input[0]);
    close(input[1]);
    return;
  }
  std::vector<std::string> arguments;
  if (!window_manager) arguments.emplace_back("--no-window-manager");
  for (const auto& option : options) {
    arguments.emplace_back("--xvfb");
    arguments.push_back(option);
  }
  arguments.insert(arguments.end(),
                   {"--", "sh", "-c", "echo \"$DISPLAY $HM_X_SERVER_PID\"; exec cat >/dev/null"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  // A group of its own, so that a script that does not end is stopped with all it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  script_ = spawn(HM_DISPLAY_SCRIPT, arguments, {}, &actions, &attributes);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  input_ = input[1];
  std::string display;
  char c;
  while (read(output[0], &c, 1) == 1 && c != '\n') display.push_back(c);
  close(output[0]);
  if (const auto space = display.find(' '); space != std::string::npos) {
    server_pid_ = std::atoi(display.c_str() + space + 1);
    display.resize(space);
  }
  if (script_ <= 0 || !display.starts_with(':')) {
    ADD_FAILURE() << "the X server did not start (" << HM_DISPLAY_SCRIPT << ")";
    return;
  }
  display_ = display;
}

XServer::~XServer() {
  // The script's command ends with its input, and the script then stops the window manager and
  // the server and waits for them.
  if (input_ >= 0) close(input_);
  if (script_ <= 0) return;
  if (ended_within(script_, 30)) return;
  kill(-script_, SIGTERM);
  if (ended_within(script_, 5)) return;
  kill(-script_, SIGKILL);
  waitpid(script_, nullptr, 0);
  // The server has a session of its own, out of the script's group; openbox ends with it.
  if (server_pid_ > 0) kill(server_pid_, SIGKILL);
}

std::string XServer::run(const std::string& command) const {
  return shell_output("DISPLAY=" + display_ + " " + command + " 2>/dev/null");
}

std::optional<std::string> XServer::find_window(const std::string& title, int seconds) const {
  // Asked again and again rather than with xdotool's --sync: a search that meets a window
  // going away as it looks (openbox makes and drops a few of its own) ends with an X error and
  // nothing found, however long it was meant to wait.
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  do {
    const std::string out = run("timeout 10 xdotool search --onlyvisible --name '^" + title + "$'");
    if (const auto end = out.find('\n'); end != std::string::npos && end > 0) {
      return out.substr(0, end);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

bool XServer::has_window(const std::string& title) const {
  return !run("xdotool search --name '^" + title + "$'").empty();
}

XServer::Geometry XServer::geometry(const std::string& window) const {
  const std::string out = run("xwininfo -id " + window);
  auto field = [&](const char* name) {
    std::smatch match;
    const std::regex pattern(std::string(name) + R"(:\s+(-?\d+))");
    return std::regex_search(out, match, pattern) ? std::stoi(match[1]) : -1;
  };
  return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
          field("Height")};
}

bool XServer::viewable(const std::string& window) const {
  return run("xwininfo -id " + window).find("Map State: IsViewable") != std::string::npos;
}

bool XServer::drawn(const std::string& window, float x, float y, float w, float h) const {
  for (const unsigned char value : capture(window, Geometry{int(x), int(y), int(w), int(h)})) {
    if (value > 50) return true;
  }
  return false;
}

std::vector<unsigned char> XServer::capture(const std::string& window,
                                            const std::string& options) const {
  return capture(window, Geometry{0, 0, -1, -1}, options);
}

std::vector<unsigned char> XServer::capture(const std::string& window, const Geometry& g,
                                            const std::string& options) const {
  if (!viewable(window)) return {};
  // The shot goes to a file first: a window that goes away during it fails xwd, and nothing of
  // it is kept.
  const std::string crop = g.width < 0 ? std::string()
                                       : "-crop " + std::to_string(g.width) + "x" +
                                             std::to_string(g.height) + "+" + std::to_string(g.x) +
                                             "+" + std::to_string(g.y) + " +repage";
  const std::string line = "shot=$(mktemp) && DISPLAY=" + display_ + " timeout 10 xwd -id " +
                           window + " -silent >\"$shot\" && convert xwd:\"$shot\" " + crop + " " +
                           options + " -depth 8 rgb:-; rm -f \"$shot\"";
  const std::string out = shell_output(line);
  return {out.begin(), out.end()};
}

namespace {

// A connection of this process's own to the server, closed when dropped.
struct Connection {
  explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {
    if (display == nullptr) ADD_FAILURE() << "cannot open the X display " << name;
  }
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* display;
};

// The keycodes held down and the pointer buttons (1 to 5) held down.
std::pair<std::vector<int>, std::vector<int>> pressed(Display* display) {
  std::pair<std::vector<int>, std::vector<int>> down;
  char keys[32];
  XQueryKeymap(display, keys);
  for (int code = 0; code < 256; ++code) {
    if ((keys[code / 8] >> (code % 8)) & 1) down.first.push_back(code);
  }
  Window root, child;
  int root_x, root_y, x, y;
  unsigned int mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                &mask);
  for (int button = 1; button <= 5; ++button) {
    if (mask & (Button1Mask << (button - 1))) down.second.push_back(button);
  }
  return down;
}

std::string key_name(Display* display, int code) {
  const KeySym symbol = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
  const char* name = symbol == NoSymbol ? nullptr : XKeysymToString(symbol);
  return name != nullptr ? name : "keycode " + std::to_string(code);
}

}  // namespace

std::string XServer::cursor_name() const {
  Connection c(display_);
  if (c.display == nullptr) return {};
  XFixesCursorImage* image = XFixesGetCursorImage(c.display);
  if (image == nullptr) return {};
  std::string name = image->name != nullptr ? image->name : "";
  XFree(image);
  return name;
}

std::vector<std::string> XServer::held() const {
  Connection c(display_);
  if (c.display == nullptr) return {};
  std::vector<std::string> names;
  const auto [keys, buttons] = pressed(c.display);
  for (const int code : keys) names.push_back(key_name(c.display, code));
  for (const int button : buttons) names.push_back("button " + std::to_string(button));
  return names;
}

void XServer::release_input() const {
  std::string line;
  {
    Connection c(display_);
    if (c.display == nullptr) return;
    const auto [keys, buttons] = pressed(c.display);
    for (const int code : keys) line += " keyup " + key_name(c.display, code);
    for (const int button : buttons) line += " mouseup " + std::to_string(button);
  }
  if (!line.empty()) run("timeout 10 xdotool" + line);
}

XServer::Cover::Cover(const XServer& x, const Geometry& area) {
  Display* display = XOpenDisplay(x.display().c_str());
  if (display == nullptr) {
    ADD_FAILURE() << "cannot open the X display " << x.display();
    return;
  }
  display_ = display;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  window_ = XCreateWindow(display, DefaultRootWindow(display), area.x, area.y,
                          static_cast<unsigned>(area.width), static_cast<unsigned>(area.height), 0,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attributes);
  XMapRaised(display, window_);
  XSync(display, False);
}

XServer::Cover::~Cover() {
  if (display_ == nullptr) return;
  XDestroyWindow(display_, window_);
  XSync(display_, False);
  XCloseDisplay(display_);
}

Child::Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = spawn(program.string(), arguments, environment, &actions);
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(int seconds) {
  if (pid_ <= 0) return ended_.value_or(-1);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ADD_FAILURE() << "the program had not ended after " << seconds << " s";
      return -1;  // the destructor kills it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> Child::poll() {
  if (pid_ <= 0) return ended_.value_or(-1);
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended_;
}

}  // namespace hm_testing
