// A TCP relay that behaves as the far half of a long link: every chunk it reads is held for
// --delay-ms before it is written on, in each direction, so a request and its answer take twice
// that (the link's round trip) on top of the time their bytes take through the shaper.
//
//   link_relay --listen 127.0.0.1:PORT --to 127.0.0.1:PORT --delay-ms D [--buffer-kb K]
//              [--stats FILE]
//
// With --stats (or HM_LINK_STATS in the environment), a line per connection is appended to FILE
// when it closes, to see where a client's time goes beside the link's: the turns it took (each
// time the client sent again after the relay had written to it), the client's turnaround (from
// the relay's last write to the client to the client's next bytes: median, p90, p99, longest,
// total and the first, in milliseconds), the server's likewise, the time from the connect to the
// client's first bytes and to its last, and how late the relay itself wrote the chunks it held
// (its own wake-ups on a busy machine; milliseconds in all, each direction). A turnaround over
// 20 ms gets a comment line of its own, with when it began.
//
// It reads eagerly into a timed queue, as a link's buffer would, up to K KiB held a direction
// (4096 by default, well above the bytes in flight of a 100 Mbit/s link over a 200 ms round trip),
// and stops reading that side until the queue drains below it. An end of stream is passed on
// (as a half close) once the bytes before it have been written and its own delay has passed; an
// error on either side closes both. The bytes the client sends first also wait for the handshake
// a real link would cost (a round trip before the client could send them, half of one more on
// the way): what the client sees as an instant connect to this relay is a 1.5 round trip wait at
// the server, as it would be across the link.
//
// One thread, epoll, non-blocking sockets: at 100 Mbit/s it is nowhere near a core.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "link_relay: %s\n", what.c_str());
  std::exit(1);
}

sockaddr_in parse_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) die("an address is HOST:PORT, not " + std::string(text));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host(text.substr(0, colon));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    die("no IPv4 address in " + std::string(text));
  }
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) die("no port in " + std::string(text));
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void set_nodelay(int fd) {
  // Chunks go on as they mature: Nagle would hold the last small one back for an acknowledgement.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;  // empty: the end of the stream
  std::size_t written = 0;
};

// One direction of a connection: read from `from`, held, written to `to`.
struct Direction {
  int from = -1;
  int to = -1;
  std::deque<Chunk> queue;
  std::size_t held = 0;     // bytes in the queue not yet written
  bool ended = false;       // `from` has ended: nothing more to read
  bool delivered = false;   // the end has been passed on to `to`
  bool blocked = false;     // `to` would block: waiting for it to take more
  Clock::time_point floor;  // no chunk is due before this (the handshake's cost)
  double late_ms = 0;       // how late, in all, the chunks began to be written
};

// The turns of one side: each time it sends again after being written to.
struct Turns {
  std::vector<double> waits_ms;     // from the last write to it to its next bytes
  Clock::time_point last_write{};   // the relay's last write to this side
  bool written_since_read = false;  // written to since it last sent
};

struct Connection {
  std::uint64_t id = 0;
  Clock::time_point accepted{};
  Clock::time_point first_read{};  // the client's first bytes
  Clock::time_point last_read{};   // the client's last bytes
  std::uint64_t up_bytes = 0;
  std::uint64_t down_bytes = 0;
  Turns client_turns;
  Turns server_turns;
  int client = -1;
  int server = -1;
  Direction up;    // client to server
  Direction down;  // server to client
  std::uint32_t client_events = 0;
  std::uint32_t server_events = 0;
  bool closed = false;
};

class Relay {
 public:
  Relay(sockaddr_in listen_at, sockaddr_in target, milliseconds delay, std::size_t buffer,
        std::FILE* stats)
      : target_(target), delay_(delay), buffer_(buffer), stats_(stats) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0) {
      die(std::string("cannot listen: ") + std::strerror(errno));
    }
    if (listen(listener_, 512) != 0) die(std::string("cannot listen: ") + std::strerror(errno));
    set_nonblocking(listener_);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // the listener; connections are keyed from 1
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event);
  }

  [[noreturn]] void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      const int ready =
          epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout_ms());
      if (ready < 0 && errno != EINTR) die(std::string("epoll: ") + std::strerror(errno));
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t key = events[i].data.u64;
        if (key == 0) {
          accept_all();
          continue;
        }
        const auto found = connections_.find(key >> 1);
        if (found == connections_.end()) continue;
        Connection& c = *found->second;
        const bool is_client = (key & 1) == 0;
        const std::uint32_t what = events[i].events;
        if (what & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_into(c, is_client ? c.up : c.down);
        if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR)) write_out(c, is_client ? c.down : c.up);
        settle(key >> 1);
      }
      // Chunks that have come due, in the order they were read (the delay is one for all).
      const auto now = Clock::now();
      while (!due_.empty() && due_.front().first <= now) {
        const std::uint64_t key = due_.front().second;
        due_.pop_front();
        const auto found = connections_.find(key >> 1);
        if (found == connections_.end()) continue;
        Connection& c = *found->second;
        write_out(c, (key & 1) == 0 ? c.up : c.down);
        settle(key >> 1);
      }
    }
  }

 private:
  int timeout_ms() const {
    if (due_.empty()) return -1;
    const auto left = due_.front().first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up: waking before the chunk is due would only spin.
    return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
  }

  void accept_all() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The target is on this machine: a blocking connect is over at once.
      if (server < 0 ||
          connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
        std::fprintf(stderr, "link_relay: cannot reach the target: %s\n", std::strerror(errno));
        if (server >= 0) close(server);
        close(client);
        continue;
      }
      set_nonblocking(server);
      set_nodelay(client);
      set_nodelay(server);
      auto c = std::make_unique<Connection>();
      c->id = next_id_++;
      c->accepted = Clock::now();
      c->client = client;
      c->server = server;
      c->up = Direction{.from = client, .to = server};
      c->down = Direction{.from = server, .to = client};
      // SYN, SYN-ACK, then the first bytes: 1.5 round trips before they reach the server.
      c->up.floor = Clock::now() + 3 * delay_;
      const std::uint64_t id = c->id;
      connections_.emplace(id, std::move(c));
      settle(id);
    }
  }

  // Reads what `d.from` has, while the queue has room.
  void read_into(Connection& c, Direction& d) {
    if (c.closed) return;
    while (!d.ended && d.held < buffer_) {
      std::vector<char> bytes(std::min<std::size_t>(65536, buffer_ - d.held));
      const ssize_t n = read(d.from, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        c.closed = true;
        return;
      }
      bytes.resize(static_cast<std::size_t>(n));
      if (n == 0) d.ended = true;
      if (stats_ != nullptr && n > 0) note_read(c, d, static_cast<std::size_t>(n));
      d.held += bytes.size();
      auto due = std::max(Clock::now() + delay_, d.floor);
      d.queue.push_back(Chunk{due, std::move(bytes)});
      due_.emplace_back(due, key_of(c, d));
      // Kept in order of due time: only the first bytes after a connect can be due later.
      for (std::size_t i = due_.size() - 1; i > 0 && due_[i - 1].first > due_[i].first; --i) {
        std::swap(due_[i - 1], due_[i]);
      }
      if (n == 0) return;
    }
  }

  // Writes what has come due, until `d.to` would block.
  void write_out(Connection& c, Direction& d) {
    if (c.closed) return;
    d.blocked = false;
    const auto now = Clock::now();
    while (!d.queue.empty() && d.queue.front().due <= now) {
      Chunk& chunk = d.queue.front();
      if (chunk.written == 0) {
        d.late_ms += std::chrono::duration<double, std::milli>(now - chunk.due).count();
      }
      if (chunk.bytes.empty()) {
        shutdown(d.to, SHUT_WR);
        d.delivered = true;
        d.queue.pop_front();
        continue;
      }
      const ssize_t n = send(d.to, chunk.bytes.data() + chunk.written,
                             chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          d.blocked = true;
          return;
        }
        c.closed = true;
        return;
      }
      chunk.written += static_cast<std::size_t>(n);
      d.held -= static_cast<std::size_t>(n);
      if (stats_ != nullptr) {
        Turns& turns = &d == &c.down ? c.client_turns : c.server_turns;
        turns.last_write = Clock::now();
        turns.written_since_read = true;
      }
      if (chunk.written == chunk.bytes.size()) d.queue.pop_front();
    }
  }

  // Counts a side's bytes, and a turn when it was written to since it last sent.
  void note_read(Connection& c, const Direction& d, std::size_t n) {
    const auto now = Clock::now();
    const bool from_client = &d == &c.up;
    Turns& turns = from_client ? c.client_turns : c.server_turns;
    if (from_client) {
      if (c.up_bytes == 0) c.first_read = now;
      c.last_read = now;
      c.up_bytes += n;
    } else {
      c.down_bytes += n;
    }
    if (turns.written_since_read) {
      const double wait = std::chrono::duration<double, std::milli>(now - turns.last_write).count();
      turns.waits_ms.push_back(wait);
      turns.written_since_read = false;
      // A side that sat for more than a frame's time: when, to set beside its own log.
      if (wait > 20) {
        std::fprintf(
            stats_, "# connection %llu: the %s took %.1f ms to answer, at %.1f ms\n",
            static_cast<unsigned long long>(c.id), from_client ? "client" : "server", wait,
            std::chrono::duration<double, std::milli>(turns.last_write - started_).count());
      }
    }
  }

  void report(const Connection& c) {
    const auto ms = [](Clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    const auto summary = [](std::vector<double> waits) {
      if (waits.empty()) return std::string("0 - - - - - -");
      const double first = waits.front();
      std::sort(waits.begin(), waits.end());
      double total = 0;
      for (const double w : waits) total += w;
      char line[160];
      std::snprintf(line, sizeof line, "%zu %.2f %.2f %.2f %.2f %.1f %.2f", waits.size(),
                    waits[waits.size() / 2], waits[waits.size() * 9 / 10],
                    waits[waits.size() * 99 / 100], waits.back(), total, first);
      return std::string(line);
    };
    const bool read = c.up_bytes > 0;
    std::fprintf(
        stats_, "%llu %.1f %.1f %.1f %llu %llu %s %s %.1f %.1f\n",
        static_cast<unsigned long long>(c.id), ms(c.accepted - started_),
        read ? ms(c.first_read - c.accepted) : -1.0, read ? ms(c.last_read - c.accepted) : -1.0,
        static_cast<unsigned long long>(c.up_bytes), static_cast<unsigned long long>(c.down_bytes),
        summary(c.client_turns.waits_ms).c_str(), summary(c.server_turns.waits_ms).c_str(),
        c.up.late_ms, c.down.late_ms);
    std::fflush(stats_);
  }

  // The connection and the direction: 0 up (read from the client), 1 down.
  static std::uint64_t key_of(const Connection& c, const Direction& d) {
    return (c.id << 1) | (&d == &c.down ? 1 : 0);
  }

  // Closes a connection that is done or broken, else sets what epoll watches on its sockets.
  void settle(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    Connection& c = *found->second;
    if (c.closed || (c.up.delivered && c.down.delivered)) {
      if (stats_ != nullptr) report(c);
      close(c.client);
      close(c.server);
      connections_.erase(found);
      return;
    }
    const auto wants = [&](const Direction& out, const Direction& in) {
      std::uint32_t events = 0;
      if (!out.ended && out.held < buffer_) events |= EPOLLIN;
      if (in.blocked) events |= EPOLLOUT;
      return events;
    };
    // A socket with nothing left to read from or write to is taken out: epoll would report its
    // hang-up on every wait until the other side is done too.
    watch(c.client, id << 1, c.client_events, wants(c.up, c.down), c.up.ended && c.down.delivered);
    watch(c.server, (id << 1) | 1, c.server_events, wants(c.down, c.up),
          c.down.ended && c.up.delivered);
  }

  void watch(int fd, std::uint64_t key, std::uint32_t& now, std::uint32_t wanted, bool done) {
    // Every socket is registered once, with no events until it needs some.
    constexpr std::uint32_t kRegistered = 1u << 31;
    constexpr std::uint32_t kRemoved = 1u << 30;
    if (now & kRemoved) return;
    if (done) {
      if (now & kRegistered) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      now = kRemoved;
      return;
    }
    if ((now & kRegistered) && (now & ~kRegistered) == wanted) return;
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = key;
    epoll_ctl(epoll_, (now & kRegistered) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    now = wanted | kRegistered;
  }

  sockaddr_in target_;
  milliseconds delay_;
  std::size_t buffer_;
  std::FILE* stats_;
  Clock::time_point started_ = Clock::now();
  int epoll_ = -1;
  int listener_ = -1;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> due_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at, target;
  long delay = -1;
  long buffer_kb = 4096;
  std::string stats;
  if (const char* from_environment = std::getenv("HM_LINK_STATS")) stats = from_environment;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--listen") {
      listen_at = value();
    } else if (arg == "--to") {
      target = value();
    } else if (arg == "--delay-ms") {
      delay = std::atol(value().c_str());
    } else if (arg == "--buffer-kb") {
      buffer_kb = std::atol(value().c_str());
    } else if (arg == "--stats") {
      stats = value();
    } else {
      die("usage: link_relay --listen HOST:PORT --to HOST:PORT --delay-ms D [--buffer-kb K] "
          "[--stats FILE]");
    }
  }
  if (listen_at.empty() || target.empty() || delay < 0 || buffer_kb <= 0) {
    die("usage: link_relay --listen HOST:PORT --to HOST:PORT --delay-ms D [--buffer-kb K] "
        "[--stats FILE]");
  }
  signal(SIGPIPE, SIG_IGN);
  std::FILE* stats_file = nullptr;
  if (!stats.empty()) {
    stats_file = std::fopen(stats.c_str(), "a");
    if (stats_file == nullptr) die("cannot write " + stats + ": " + std::strerror(errno));
    std::fprintf(stats_file,
                 "# connection accepted_ms first_bytes_ms last_bytes_ms up_bytes down_bytes "
                 "client_turns client_median_ms client_p90_ms client_p99_ms client_max_ms "
                 "client_total_ms client_first_ms server_turns server_median_ms server_p90_ms "
                 "server_p99_ms server_max_ms server_total_ms server_first_ms up_late_ms "
                 "down_late_ms\n");
    // The clock the times above count from, on the wall clock, to set beside other records.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::fprintf(stats_file, "# started %lld.%09ld\n", static_cast<long long>(wall.tv_sec),
                 wall.tv_nsec);
    std::fflush(stats_file);
  }
  Relay relay(parse_address(listen_at), parse_address(target), milliseconds(delay),
              static_cast<std::size_t>(buffer_kb) * 1024, stats_file);
  relay.run();
}
