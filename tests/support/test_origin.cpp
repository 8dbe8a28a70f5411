/*
 * Runs an HTTP or HTTPS server on a thread of its own and answers each GET from a per-path queue
 * of scripted answers, falling back to stored bytes or a folder. The handler notes the request,
 * takes the next answer, waits at its gate or delay, then picks a sender by kind: sized bodies can
 * be cut, stalled or trickled, while unsized ones go out in chunks. The senders only register a
 * provider, which the HTTP library calls after the handler has returned, so whatever they need is
 * copied or shared into it. One mutex guards the tables that the server's threads and the test
 * both touch, and it is never held while a handler waits or sends.
 */
#include "support/test_origin.hpp"

#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace hm_testing {

Answer Answer::serve() { return Answer{}; }

Answer Answer::status(int code) {
  Answer a;
  a.kind = Kind::Status;
  a.code = code;
  return a;
}

// The count is measured from the start of the body actually sent, so for a range request it counts
// from the first byte of that range, not of the file.
Answer Answer::cut_after(std::size_t bytes) {
  Answer a;
  a.kind = Kind::Cut;
  a.cut = bytes;
  return a;
}

Answer Answer::reset_after(std::size_t bytes) {
  Answer a = cut_after(bytes);
  a.reset = true;
  return a;
}

Answer Answer::body(std::string bytes) {
  Answer a;
  a.kind = Kind::Body;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::unsized(std::string bytes) {
  Answer a;
  a.kind = Kind::Unsized;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::endless() {
  Answer a;
  a.kind = Kind::Endless;
  return a;
}

Answer Answer::redirect(std::string target) {
  Answer a;
  a.kind = Kind::Redirect;
  a.bytes = std::move(target);
  return a;
}

Answer Answer::whole() {
  Answer a;
  a.kind = Kind::Whole;
  return a;
}

Answer Answer::partial(std::string content_range, std::string bytes) {
  Answer a;
  a.kind = Kind::Partial;
  a.content_range = std::move(content_range);
  a.bytes = std::move(bytes);
  return a;
}

// The modifiers take and return rvalues, so they chain on a fresh answer, as in
// Answer::serve().after(d), and the result is moved into the script. The returned reference is to
// that same temporary, so it must be consumed within the same full expression.
Answer&& Answer::after(std::chrono::milliseconds d) && {
  delay = d;
  return std::move(*this);
}

Answer&& Answer::stalling(std::size_t bytes, std::chrono::milliseconds d) && {
  stall_at = bytes;
  stall = d;
  return std::move(*this);
}

Answer&& Answer::trickling(std::size_t bytes, std::chrono::milliseconds every) && {
  trickle_at = bytes;
  trickle_every = every;
  return std::move(*this);
}

// Kept apart from `cut` so that it can be added to an answer of another kind; when both are set,
// the handler lets this one win. Only answers that send the path's own bytes with a length look at
// it.
Answer&& Answer::broken_after(std::size_t bytes) && {
  broken = bytes;
  return std::move(*this);
}

Answer&& Answer::held(std::shared_ptr<Gate> gate) && {
  hold = std::move(gate);
  return std::move(*this);
}

// Shares `stall_at` with the timed overload, so the later call decides the position. If both are
// chained, the body waits at the gate first and then for the delay.
Answer&& Answer::stalling(std::size_t bytes, std::shared_ptr<Gate> gate) && {
  stall_at = bytes;
  stall_gate = std::move(gate);
  return std::move(*this);
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  changed_.notify_all();
}

// Arrivals and opening share one condition variable, which is why both sides notify all: waking a
// single waiter could pick one whose own condition still does not hold. The count never goes down,
// so arrivals from before this call are included.
bool Gate::wait_for_arrivals(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return arrivals_ >= count; });
}

int Gate::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

// The arrival is counted even when the gate is already open, in which case the wait returns at
// once.
void Gate::pass() {
  std::unique_lock lock(mutex_);
  ++arrivals_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return open_; });
}

namespace {

// The port of one end of a socket, or 0 when it has none.
int port_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // A descriptor that is not a socket, or a listening socket asked for its peer, makes the call
  // fail and gives 0. No connected TCP socket has port 0, so such descriptors cannot match in
  // reset_connection.
  if (got != 0 || address.sin_family != AF_INET) return 0;
  return ntohs(address.sin_port);
}

// Resets the origin's connection to the client at `client_port` (a TCP RST) once the client has
// every byte sent on it. cpp-httplib does not hand its socket to the handler, so it is found among
// this process's descriptors: the one whose own end is the origin's port and whose other end is the
// client's (the client's socket, in this process too, has them the other way round).
void reset_connection(int origin_port, int client_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    // With the origin on 40000 and the client on 51000, the wanted socket has own port 40000 and
    // peer 51000. The client's socket has them swapped, and the listening socket has no peer.
    if (port_of(fd, false) != origin_port || port_of(fd, true) != client_port) continue;
    // Bytes still unacknowledged would be thrown away by the reset: wait until they are not.
    for (int unsent = 1; ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Disconnecting a TCP socket resets its connection at once; cpp-httplib closes it later.
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    ::connect(fd, &none, sizeof none);
    return;
  }
}

// Streams `body` in small pieces so a cut, a stall or a trickle lands where the script says, with
// the whole length promised up front.
void send_body(httplib::Response& res, std::shared_ptr<const std::string> body,
               std::optional<std::size_t> cut, const Answer& pacing,
               std::function<void()> on_cut = {}, int status = 200) {
  // The fields are copied out because `pacing` refers to the handler's local answer, which is gone
  // by the time the provider below runs.
  const auto stall_at = pacing.stall_at;
  const auto stall = pacing.stall;
  const auto stall_gate = pacing.stall_gate;
  const auto trickle_at = pacing.trickle_at;
  const auto every = pacing.trickle_every;
  // Held by pointer so that the flag outlives this call and stays common to all copies of the
  // provider; the stall must happen once, not on every later piece.
  auto stalled = std::make_shared<bool>(false);
  res.status = status;
  if (body->empty()) {
    // A content provider of length 0 sends no length at all, which leaves a client waiting.
    res.set_header("Content-Length", "0");
    return;
  }
  res.set_content_provider(
      body->size(), "application/octet-stream",
      [body, cut, stall_at, stall, stall_gate, stalled, trickle_at, every, on_cut](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Checked first, so nothing past the cut is sent. The hook runs before returning false,
        // while the connection's socket is still open for reset_connection to find.
        if (cut && offset >= *cut) {
          if (on_cut) on_cut();
          return false;  // drops the connection
        }
        // One byte for each call, with the wait before it, so the first trickled byte is late too.
        // This branch returns before the stall check, so a stall placed at or after the trickle
        // point never happens.
        if (trickle_at && offset >= *trickle_at) {
          std::this_thread::sleep_for(every);
          return sink.write(body->data() + offset, 1);
        }
        if (stall_at && offset >= *stall_at && !*stalled) {
          *stalled = true;
          if (stall_gate) stall_gate->pass();
          std::this_thread::sleep_for(stall);
        }
        // A piece ends at the nearest of 64 KiB, the cut, the stall and the trickle point, so that
        // the next call starts exactly on that point. For 200000 bytes with a stall at 100000, the
        // pieces end at 65536 and 100000, then after the stall at 165536 and 200000.
        std::size_t end = offset + std::min<std::size_t>(length, 64 * 1024);
        if (cut) end = std::min(end, *cut);
        if (stall_at && offset < *stall_at) end = std::min(end, *stall_at);
        if (trickle_at && offset < *trickle_at) {
          end = std::min(end, *trickle_at);
        }
        return sink.write(body->data() + offset, end - offset);
      });
}

// Sends `start` in chunks with no length promised; with `endless`, goes on with filler bytes for
// as long as the client reads.
void send_unsized(httplib::Response& res, std::shared_ptr<const std::string> start, bool endless,
                  int status = 200) {
  res.status = status;
  res.set_chunked_content_provider(
      "application/octet-stream",
      [start, endless, filler = std::make_shared<const std::string>(64 * 1024, 'x')](
          std::size_t offset, httplib::DataSink& sink) {
        // The offset counts body bytes already sent, without the chunk framing, so it can index
        // `start` directly. An empty `start` goes straight to the end or to the filler.
        if (offset < start->size()) {
          const std::size_t end = std::min(start->size(), offset + 64 * 1024);
          return sink.write(start->data() + offset, end - offset);
        }
        // done() writes the closing chunk; without it the client could not tell that the body is
        // complete.
        if (!endless) {
          sink.done();
          return true;
        }
        return sink.write(filler->data(), filler->size());  // false once the client is gone
      });
}

// The one range of `header` ("bytes=a-b" or "bytes=a-") within a body of `size` bytes, as the
// first byte and the count; nullopt for anything else (more ranges, suffixes, bytes past the end).
std::optional<std::pair<std::size_t, std::size_t>> one_range(std::string_view header,
                                                             std::size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  header.remove_prefix(6);
  const auto dash = header.find('-');
  // A dash in first place is the suffix form ("bytes=-5"), which is refused here.
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::size_t first = 0;
  std::size_t last = size == 0 ? 0 : size - 1;
  const auto number = [](std::string_view text, std::size_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number. This is what turns down several ranges: in
    // "bytes=0-1,5-6" the text after the first dash is "1,5-6", and parsing stops at the comma.
    return error == std::errc() && end == text.data() + text.size();
  };
  if (!number(header.substr(0, dash), first)) return std::nullopt;
  if (dash + 1 < header.size() && !number(header.substr(dash + 1), last)) return std::nullopt;
  // An end past the body is clamped, and only a start past it is refused. With 100 bytes,
  // "bytes=90-200" gives first 90 and count 10, while "bytes=100-" gives nullopt. For an empty
  // body the next check refuses any range.
  last = std::min(last, size == 0 ? 0 : size - 1);
  if (first >= size || last < first) return std::nullopt;
  return std::pair{first, last - first + 1};
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files: the client trusts the
// certificate itself as its authority.
void make_certificate(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  if (pkey == nullptr || x509 == nullptr) throw std::runtime_error("no key for the test origin");
  // The field counts from zero, so 2 means X.509 version 3, the version that may carry the
  // extensions added below.
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  // Starting an hour in the past keeps the certificate valid from its first use; it ends after a
  // week.
  X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509), 7 * 24 * 3600);
  X509_set_pubkey(x509, pkey);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
  // A client that checks an IP address matches it against the subject alternative name, and
  // CA:TRUE lets the certificate stand as its own authority.
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                   std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(x509, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // The signature covers the names, dates, key and extensions, so it must come after all of them
  // are set.
  const bool signed_ok = X509_sign(x509, pkey, EVP_sha256()) > 0;
  FILE* out = std::fopen(certificate.c_str(), "w");
  bool written = out != nullptr && PEM_write_X509(out, x509) == 1;
  if (out != nullptr) std::fclose(out);
  out = std::fopen(key.c_str(), "w");
  written = written && out != nullptr &&
            PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (out != nullptr) std::fclose(out);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  if (!signed_ok || !written) throw std::runtime_error("no certificate for the test origin");
}

// For https, `tls` must point to an existing folder: the certificate and key are written there
// first, and the server then loads them from those files. For http it is not used and may be null.
std::unique_ptr<httplib::Server> make_server(TestOrigin::Scheme scheme, TempDir* tls) {
  if (scheme == TestOrigin::Scheme::http) return std::make_unique<httplib::Server>();
  make_certificate(*tls / "origin.pem", *tls / "origin.key");
  auto server = std::make_unique<httplib::SSLServer>((*tls / "origin.pem").c_str(),
                                                     (*tls / "origin.key").c_str());
  if (!server->is_valid()) throw std::runtime_error("the https test origin could not start");
  return server;
}

}  // namespace

// `tls_` is declared before `server_` and so is built first, which make_server relies on when it
// writes the certificate there.
TestOrigin::TestOrigin(Scheme scheme)
    : tls_(scheme == Scheme::https ? std::make_unique<TempDir>() : nullptr),
      server_(make_server(scheme, tls_.get())) {
  // A high limit keeps the library from closing a reused connection after a few requests, which
  // would raise the number connections() reports.
  server_->set_keep_alive_max_count(1000);
  server_->Get(R"((.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string_view target = req.path;
    if (target.starts_with("http://")) {
      // Asked as a proxy: the target is the whole address.
      const auto slash = target.find('/', 7);
      target = slash == std::string_view::npos ? "/" : target.substr(slash);
      std::lock_guard lock(mutex_);
      ++proxied_;
    }
    if (!target.starts_with('/')) {
      res.status = 400;
      return;
    }
    // The leading slash is dropped so that the path matches the keys given to put() and script().
    std::string path(target.substr(1));
    const std::string range = req.get_header_value("Range");
    // Ranges are answered here, as each script says, not by cpp-httplib on top of that.
    const_cast<httplib::Request&>(req).ranges.clear();
    {
      std::lock_guard lock(mutex_);
      // Requests on one kept-alive connection share the client's port, so the set grows only when
      // a new port appears.
      client_ports_.insert(req.remote_port);
      ranges_[path].push_back(range);
    }
    Answer answer = next_answer(path);
    {
      std::lock_guard lock(mutex_);
      user_agent_ = req.get_header_value("User-Agent");
    }
    // The request's count, range and user agent are recorded before this wait, so a test that has
    // seen the arrival at the gate can already read them. The mutex is free here, which lets other
    // requests and the test's own calls go on.
    if (answer.hold) answer.hold->pass();
    if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);

    switch (answer.kind) {
      case Answer::Kind::Status:
        res.status = answer.code;
        res.set_content(fmt_status(answer.code), "text/plain");
        return;
      case Answer::Kind::Redirect:
        res.set_redirect(answer.bytes);
        return;
      case Answer::Kind::Body:
        // The requested range is ignored and no cut is passed, but a stall or trickle set on the
        // answer still applies.
        send_body(res, std::make_shared<const std::string>(std::move(answer.bytes)), std::nullopt,
                  answer);
        return;
      case Answer::Kind::Unsized:
        send_unsized(res, std::make_shared<const std::string>(std::move(answer.bytes)), false);
        return;
      case Answer::Kind::Endless:
        // A path with no content of its own gets filler from the first byte instead of a 404.
        send_unsized(res, std::make_shared<const std::string>(content(path).value_or("")), true);
        return;
      case Answer::Kind::Partial:
        if (!answer.content_range.empty()) res.set_header("Content-Range", answer.content_range);
        send_unsized(res, std::make_shared<const std::string>(std::move(answer.bytes)), false, 206);
        return;
      case Answer::Kind::Whole:
      case Answer::Kind::Serve:
      case Answer::Kind::Cut: {
        // The three kinds share this path: Whole differs by ignoring the range, and Cut by
        // stopping early. A missing path gives 404 whichever of them was scripted.
        std::optional<std::string> bytes = content(path);
        if (!bytes) {
          res.status = 404;
          res.set_content("not here", "text/plain");
          return;
        }
        std::optional<std::size_t> cut;
        if (answer.kind == Answer::Kind::Cut) cut = answer.cut;
        if (answer.broken) cut = answer.broken;
        std::function<void()> on_cut;
        if (answer.reset) {
          // Both ports are captured by value because the hook runs after this handler has
          // returned. `port_` is already set, as the listening thread starts only after the bind.
          on_cut = [origin = port_, client = req.remote_port] { reset_connection(origin, client); };
        }
        int status = 200;
        if (!range.empty() && answer.kind != Answer::Kind::Whole) {
          const auto asked = one_range(range, bytes->size());
          if (!asked) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(bytes->size()));
            return;
          }
          // The header's last byte is inclusive, while `asked` holds a first byte and a count. For
          // "bytes=40-" of 100 bytes, `asked` is 40 and 60, and the header reads "bytes
          // 40-99/100".
          res.set_header("Content-Range",
                         fmt_range(asked->first, asked->first + asked->second - 1, bytes->size()));
          *bytes = bytes->substr(asked->first, asked->second);
          status = 206;
        }
        // `bytes` is now just the requested range, so cut and pacing offsets count within it. With
        // that 60-byte range and a cut at 10, the client is promised 60 bytes and receives file
        // bytes 40 to 49.
        send_body(res, std::make_shared<const std::string>(std::move(*bytes)), cut, answer,
                  std::move(on_cut), status);
        return;
      }
    }
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test origin could not bind a port");
  // The socket listens from here on, so requests made before the thread runs simply wait.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the thread runs would do nothing, and the thread would then listen forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Gates open first, since a handler still blocked in pass() would keep the server from finishing
// and the join from returning. Taking the origin's mutex and then a gate's cannot deadlock,
// because handlers do not hold the origin's mutex when they enter a gate.
TestOrigin::~TestOrigin() {
  {
    std::lock_guard lock(mutex_);
    for (auto& gate : gates_) gate->open();
  }
  server_->stop();
  thread_.join();
}

std::string TestOrigin::fmt_status(int code) { return "status " + std::to_string(code); }

std::string TestOrigin::fmt_range(std::size_t first, std::size_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

std::string TestOrigin::url() const {
  // `tls_` is set only for an https origin, so it doubles as the record of the scheme.
  return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
}

std::filesystem::path TestOrigin::certificate() const {
  return tls_ ? tls_->path() / "origin.pem" : std::filesystem::path();
}

// Putting a path again replaces its bytes for later requests; one already being answered keeps the
// copy it took.
void TestOrigin::put(std::string path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = std::move(bytes);
}

void TestOrigin::serve_folder(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(root);
}

// Answers are added behind those still queued, so a second call extends the script and does not
// replace it.
void TestOrigin::script(std::string path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[std::move(path)];
  for (auto& a : answers) queue.push_back(std::move(a));
}

int TestOrigin::connections() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(client_ports_.size());
}

int TestOrigin::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  // Looks the path up without inserting it, so asking about an unrequested path does not make it
  // appear in all_requests().
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> TestOrigin::ranges(std::string_view path) const {
  std::lock_guard lock(mutex_);
  auto it = ranges_.find(path);
  return it == ranges_.end() ? std::vector<std::string>{} : it->second;
}

std::map<std::string, int> TestOrigin::all_requests() const {
  std::lock_guard lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

int TestOrigin::proxied() const {
  std::lock_guard lock(mutex_);
  return proxied_;
}

std::string TestOrigin::last_user_agent() const {
  std::lock_guard lock(mutex_);
  return user_agent_;
}

// The origin keeps a share of each gate so that its destructor can open it even after the test has
// dropped its own pointer.
std::shared_ptr<Gate> TestOrigin::gate() {
  auto made = std::make_shared<Gate>();
  std::lock_guard lock(mutex_);
  gates_.push_back(made);
  return made;
}

// Counting and taking the answer happen under one lock, so two requests at the same time cannot
// get the same scripted answer. A used-up queue stays in the map, which is why emptiness is
// checked as well.
Answer TestOrigin::next_answer(const std::string& path) {
  std::lock_guard lock(mutex_);
  ++counts_[path];
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return Answer::serve();
  Answer a = std::move(it->second.front());
  it->second.pop_front();
  return a;
}

// Bytes given to put() win over a file of the same name in the folder. The folder's path is copied
// under the lock and the file is read after releasing it, so slow disk reads do not hold up other
// requests. The file is read afresh each time, so changes on disk show at the next request.
std::optional<std::string> TestOrigin::content(const std::string& path) const {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(mutex_);
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    folder = folder_;
  }
  if (!folder) return std::nullopt;
  std::filesystem::path relative(path);
  for (const auto& part : relative) {
    if (part == "..") return std::nullopt;
  }
  std::filesystem::path file = *folder / relative;
  std::error_code ec;
  // The error_code form makes a missing file or folder a plain "no content" instead of an
  // exception. An empty file still counts as content and yields an empty string, which is served
  // with length 0 and not as a 404.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

}  // namespace hm_testing
