// An HTTP release origin inside the test process, for the client's fault cases. It serves
// documents and blobs from a map (and, behind it, a folder) on 127.0.0.1, and answers the next
// requests of a path from a script: a status, a connection cut half-way through the body, a body
// that stalls or trickles, other bytes (of any length, or without end), an answer held at a gate
// until the test opens it. A request for one range of bytes ("bytes=a-b", "bytes=a-") of a path
// served as usual gets a 206 with those bytes, and scripts can answer it otherwise: the whole
// body, another Content-Range. It counts the requests it gets per path, and keeps their ranges.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace hm_testing {

class TempDir;

// Where scripted answers wait until the test lets them go, so a test orders what the client sees
// by its own steps instead of by delays. Answers that arrive after it opened pass at once.
class Gate {
 public:
  // Lets every answer waiting here, and every later one, go on.
  void open();
  // Blocks until `count` answers have reached the gate (waiting there or passed it). False
  // when that has not happened within a minute, which only a broken test sees.
  [[nodiscard]] bool wait_for_arrivals(int count);
  // How many answers have reached the gate so far.
  int arrivals() const;
  // The origin's side: counts the arrival, then waits until the gate is open.
  void pass();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrivals_ = 0;
};

// One scripted answer to one request of a path.
struct Answer {
  enum class Kind { Serve, Status, Cut, Body, Unsized, Endless, Redirect, Whole, Partial };

  // The path's own bytes, as if nothing were scripted.
  static Answer serve();
  // That status, with a short text body.
  static Answer status(int code);
  // Promises the whole body in Content-Length, sends its first `bytes`, then drops the connection.
  static Answer cut_after(std::size_t bytes);
  // As cut_after, but once the client has those bytes the connection is reset (a TCP RST), as a
  // network that fails part way does, instead of closed.
  static Answer reset_after(std::size_t bytes);
  // Status 200 with these bytes in place of the path's own.
  static Answer body(std::string bytes);
  // Status 200 with these bytes in place of the path's own, sent in chunks with no length
  // promised, so only the end of the body tells the client how long it is.
  static Answer unsized(std::string bytes);
  // Status 200 and a body with no length that never ends: the path's own bytes (if it has any),
  // then more, until the client hangs up.
  static Answer endless();
  // A redirect (302) to `target`, a path on this origin or a whole address.
  static Answer redirect(std::string target);
  // Status 200 and the path's own bytes, whatever range was asked for, as an origin that does
  // not serve ranges answers.
  static Answer whole();
  // Status 206 with `content_range` (none when empty) and these bytes, sent in chunks with no
  // length promised.
  static Answer partial(std::string content_range, std::string bytes);

  // Waits this long before the status line goes out.
  Answer&& after(std::chrono::milliseconds delay) &&;
  // Sends the first `bytes` of the body, then waits `delay` before the rest.
  Answer&& stalling(std::size_t bytes, std::chrono::milliseconds delay) &&;
  // Sends the first `bytes` of the body, then the rest one byte at a time, `every` apart.
  Answer&& trickling(std::size_t bytes, std::chrono::milliseconds every) &&;
  // Drops the connection once the first `bytes` of the body are sent (a whole answer's, say).
  Answer&& broken_after(std::size_t bytes) &&;
  // Waits at `gate` before the status line goes out.
  Answer&& held(std::shared_ptr<Gate> gate) &&;
  // Sends the first `bytes` of the body, then waits at `gate` before the rest.
  Answer&& stalling(std::size_t bytes, std::shared_ptr<Gate> gate) &&;

  Kind kind = Kind::Serve;
  int code = 200;
  std::size_t cut = 0;
  bool reset = false;                 // the cut resets the connection
  std::optional<std::size_t> broken;  // a cut of an answer of another kind
  std::string bytes;
  std::string content_range;  // of a partial answer
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> stall_at;
  std::chrono::milliseconds stall{0};
  std::shared_ptr<Gate> hold;        // before the status line
  std::shared_ptr<Gate> stall_gate;  // at stall_at
  std::optional<std::size_t> trickle_at;
  std::chrono::milliseconds trickle_every{0};
};

class TestOrigin {
 public:
  enum class Scheme { http, https };

  // Listens on 127.0.0.1 on a free port and serves on a thread of its own until destroyed. An
  // https origin presents a certificate of its own for 127.0.0.1, which a client trusts through
  // `certificate()`.
  explicit TestOrigin(Scheme scheme = Scheme::http);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  // "http://127.0.0.1:{port}" (https for an https origin), with no trailing slash.
  std::string url() const;
  // The PEM file of an https origin's self-signed certificate, for SSL_CERT_FILE.
  std::filesystem::path certificate() const;
  int port() const { return port_; }

  // Serves `bytes` at `path` (a document path: no leading slash, e.g. "blob/<digest>").
  void put(std::string path, std::string bytes);
  // Paths not put are looked up under `root` on each request.
  void serve_folder(std::filesystem::path root);
  // The next requests of `path` get these answers in turn; afterwards it is served as usual.
  void script(std::string path, std::vector<Answer> answers);
  // How many requests of `path` arrived so far.
  int requests(std::string_view path) const;
  // The Range header of each request of `path` so far, in order ("" for a request without one).
  std::vector<std::string> ranges(std::string_view path) const;
  // Every request, path by path.
  std::map<std::string, int> all_requests() const;
  // How many connections the requests so far came on.
  int connections() const;
  // How many requests came in proxy form (the whole address as the target); they are served as
  // if they had been asked of this origin.
  int proxied() const;
  // The User-Agent header of the last request.
  std::string last_user_agent() const;
  // A new gate for scripted answers; the origin opens every gate it made before it stops, so a
  // test that fails early never leaves a request waiting.
  std::shared_ptr<Gate> gate();

 private:
  static std::string fmt_status(int code);
  static std::string fmt_range(std::size_t first, std::size_t last, std::size_t size);
  std::optional<std::string> content(const std::string& path) const;
  Answer next_answer(const std::string& path);

  std::unique_ptr<TempDir> tls_;  // the certificate and key of an https origin
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> files_;
  std::optional<std::filesystem::path> folder_;
  std::map<std::string, std::deque<Answer>, std::less<>> scripts_;
  std::map<std::string, int, std::less<>> counts_;
  std::map<std::string, std::vector<std::string>, std::less<>> ranges_;
  std::set<int> client_ports_;  // one a connection: the client's port
  std::string user_agent_;
  int proxied_ = 0;
  std::vector<std::shared_ptr<Gate>> gates_;
};

}  // namespace hm_testing
