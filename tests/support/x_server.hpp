// A real X server for window tests, brought up by scripts/display as every display here is: Xvfb
// on a display number it picks itself, with openbox as the window manager when asked, and the X
// tools (xdotool, xwininfo, xprop, xwd) run against it.
// Pictures are taken of a window itself (xwd -id) and only while it is viewable, so a window
// that is closing or hidden gives no picture rather than whatever lies behind it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display

namespace hm_testing {

class XServer {
 public:
  // Starts Xvfb (1280 x 800, 24 bits, then `options` for Xvfb: "-extension GLX" to go without
  // GL, say) and, with `window_manager`, openbox, and waits until each answers. A failure to
  // start fails the test that made it (check `ready()`). Both are stopped when this is dropped,
  // or when the process ends however it ends.
  explicit XServer(bool window_manager = true, const std::vector<std::string>& options = {});
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ready() const { return !display_.empty(); }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // The server's process id, to look at a server that has stopped answering.
  pid_t server_pid() const { return server_pid_; }

  // Runs `command` through the shell with DISPLAY set to this server; its standard output.
  std::string run(const std::string& command) const;

  // The id of the visible window titled exactly `title`, waiting up to `seconds` for it.
  std::optional<std::string> find_window(const std::string& title, int seconds = 30) const;
  // Whether any window titled `title` exists now, mapped or not.
  bool has_window(const std::string& title) const;

  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The window's place on the root and its size, as the X server says (xwininfo).
  Geometry geometry(const std::string& window) const;

  // Whether the window is mapped and all its ancestors are: only then has it a picture.
  bool viewable(const std::string& window) const;

  // Whether anything brighter than the background is drawn now in the box of `window` at
  // (x, y), w x h, in points from the window's corner (one pixel a point under Xvfb).
  bool drawn(const std::string& window, float x, float y, float w, float h) const;

  // The pixels of `window` (of `area` of it, from its corner) as RGB bytes, row by row from the
  // top (xwd -id and ImageMagick's convert), after `options` for convert (a resize, say). Empty
  // when the window is not viewable or the shot failed.
  std::vector<unsigned char> capture(const std::string& window,
                                     const std::string& options = "") const;
  std::vector<unsigned char> capture(const std::string& window, const Geometry& area,
                                     const std::string& options = "") const;

  // The name of the pointer's cursor as the X server has it ("left_ptr", "hand2"); empty when
  // the cursor has none or the server cannot say.
  std::string cursor_name() const;

  // The keys and pointer buttons held down now ("Alt_L", "button 1").
  std::vector<std::string> held() const;
  // Lets go of every key and pointer button held down, as an xdotool killed between its press
  // and its release leaves them; the next test then starts with none.
  void release_input() const;

  // A plain black window laid over `area` of the screen, outside the window manager's hands,
  // until it is dropped: what the player's other windows do when they cover the launcher.
  class Cover {
   public:
    Cover(const XServer& x, const Geometry& area);
    ~Cover();
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;

   private:
    ::_XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
  };

 private:
  std::string display_;
  pid_t script_ = -1;  // scripts/display, leading a process group of its own
  pid_t server_pid_ = -1;
  int input_ = -1;  // its command's input: closing it ends the display
};

// A suite whose tests share one X server with a window manager: starting one a test costs more
// than the tests it would keep apart. Each test starts with no key or button held down.
class SharedXServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new XServer(true); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(x_ != nullptr && x_->ready());
    x_->release_input();  // what an earlier test left held down
  }

  static XServer& x() { return *x_; }

  inline static XServer* x_ = nullptr;
};

// A program started in the background and waited for by `wait` (or killed when dropped).
class Child {
 public:
  // Starts `program` with `arguments`, with `environment` ("NAME=value") added to this process's
  // and "NAME" alone removing NAME; its output goes to `output` (both streams).
  Child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& environment, const std::filesystem::path& output);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status; -1 for a signal, or when it had not ended within `seconds` (then killed).
  int wait(int seconds = 60);
  // The exit status (-1 for a signal) once it has ended; nothing while it runs. Does not wait.
  std::optional<int> poll();

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;  // the status `poll` saw
};

}  // namespace hm_testing
