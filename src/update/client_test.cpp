#include "update/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_key.hpp"
#include "support/test_origin.hpp"
#include "support/varied_bytes.hpp"

namespace hm_update {
namespace {

using hm_wire::Statement;

using hm_testing::Answer;
using hm_testing::LogCapture;
using hm_testing::read_file;
using hm_testing::TempDir;
using hm_testing::TestOrigin;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;

// Written without a leading slash, as the origin keys its content; the error texts put the slash
// in front. It is also the address Reader::release asks for with kMac and version 2026.09.18.1, so
// the signed tests rely on the two agreeing.
constexpr std::string_view kDocument = "release/macos-arm64/2026.09.18.1.json";
constexpr std::size_t kMiB = 1024 * 1024;

// Gives the origin's key for a blob, without a leading slash like kDocument, so it serves for put,
// script and requests alike.
std::string blob_path(const Digest& digest) { return "blob/" + digest.to_string(); }

// The delays a Reader asked to sleep, kept instead of slept so a retry costs nothing.
class Sleeps {
 public:
  // The callable returns at once, so a Reader goes straight on to its next attempt. It holds a
  // pointer to this object, which must therefore outlive the Reader. The hook runs after the delay
  // is recorded and outside the lock, so it may call delays() itself without a deadlock.
  Reader::Sleep recorder(std::function<void()> also = {}) {
    return [this, also](std::chrono::milliseconds delay) {
      {
        std::lock_guard lock(mutex_);
        delays_.push_back(delay);
      }
      if (also) also();
    };
  }
  // Returns a copy made under the lock, because threads that share one Reader may still be
  // recording.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Keeps the order of the log and drops records of other targets or levels, so a test can compare
// the whole list and notice a warning too many as well as one too few.
std::vector<std::string> warnings(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    if (record.target == "hm_update::client" && record.level == hm_core::log::Level::warn) {
      lines.push_back(record.message);
    }
  }
  return lines;
}

// Gives the first part of the waiting schedule: delays_for(2) is 500 ms and 1000 ms. The argument
// must lie between 0 and 3, since a larger one would run past the end of the list. A call that
// took n attempts slept n - 1 times.
std::vector<std::chrono::milliseconds> delays_for(int retries) {
  std::vector<std::chrono::milliseconds> all{500ms, 1000ms, 2000ms};
  return {all.begin(), all.begin() + retries};
}

// ---- text -------------------------------------------------------------------------------------

struct TextCase {
  std::string name;
  // Answers are used up one per request, in order; after the last one the origin serves the stored
  // body. An empty script therefore means a plain success.
  std::vector<Answer> script;
  std::string body = "{\"schema\": 1}";
  // Counted at kDocument alone, so a redirect followed to another address adds nothing here, while
  // one that leads back to the same address does.
  int attempts;                      // requests the origin sees
  std::vector<std::string> warned;   // causes in the retry warnings, in order
  std::optional<std::string> error;  // the whole error text; none for success
  // Looked at only when no error is expected: the call then succeeds but holds no text.
  bool absent = false;
};

std::vector<TextCase> text_cases() {
  const std::string big(100, 'x');
  const std::string s503 = "the server answered with status 503";
  std::vector<TextCase> cases;
  cases.push_back({"plain", {}, "{\"schema\": 1}", 1, {}, std::nullopt});
  cases.push_back({"three 503s, then the document",
                   {Answer::status(503), Answer::status(503), Answer::status(503)},
                   "{\"schema\": 1}",
                   4,
                   {s503, s503, s503},
                   std::nullopt});
  // Four failures give three warnings, because a warning announces a retry. The last failure has
  // no retry after it, and its cause goes into the error instead.
  cases.push_back(
      {"four 503s",
       {Answer::status(503), Answer::status(503), Answer::status(503), Answer::status(503)},
       "{}",
       4,
       {s503, s503, s503},
       "GET /" + std::string(kDocument) + " after 4 attempts: " + s503});
  cases.push_back({"429 is retried",
                   {Answer::status(429)},
                   "{}",
                   2,
                   {"the server answered with status 429"},
                   std::nullopt});
  cases.push_back({"408 is retried",
                   {Answer::status(408)},
                   "{}",
                   2,
                   {"the server answered with status 408"},
                   std::nullopt});
  cases.push_back({"500 is retried",
                   {Answer::status(500)},
                   "{}",
                   2,
                   {"the server answered with status 500"},
                   std::nullopt});
  // Unlike 408 and 429 above, these client errors end the call on the first answer, with neither a
  // delay nor a warning.
  for (int code : {400, 403, 410}) {
    cases.push_back({"status " + std::to_string(code) + " is final",
                     {Answer::status(code)},
                     "{}",
                     1,
                     {},
                     fmt::format("GET /{} after 1 attempts: the server answered with status {}",
                                 kDocument, code)});
  }
  // For a document, 404 is an answer and not a fault: the result is a success with an empty
  // optional. A blob treats the same status as an error.
  cases.push_back({"404 is absent", {Answer::status(404)}, "{}", 1, {}, std::nullopt, true});
  cases.push_back({"404 on a later attempt is absent too",
                   {Answer::status(502), Answer::status(404)},
                   "{}",
                   2,
                   {"the server answered with status 502"},
                   std::nullopt,
                   true});
  // The origin announces 100 bytes and stops after 40, which leaves the 60 that libcurl names in
  // its message.
  cases.push_back({"a body cut short is retried",
                   {Answer::cut_after(40)},
                   big,
                   2,
                   {"transfer closed with 60 bytes remaining to read"},
                   std::nullopt});
  cases.push_back(
      {"a body cut short every time",
       {Answer::cut_after(40), Answer::cut_after(40), Answer::cut_after(40), Answer::cut_after(40)},
       big,
       4,
       {"transfer closed with 60 bytes remaining to read",
        "transfer closed with 60 bytes remaining to read",
        "transfer closed with 60 bytes remaining to read"},
       "GET /" + std::string(kDocument) +
           " after 4 attempts: transfer closed with 60 bytes remaining to read"});
  cases.push_back(
      {"a redirect is followed", {Answer::redirect("/elsewhere.json")}, "{}", 1, {}, std::nullopt});
  // A 302 that names no address cannot be followed, so it is judged by its status like any other
  // answer, and that status is not one of those retried.
  cases.push_back({"a redirect with nowhere to go is final",
                   {Answer::status(302)},
                   "{}",
                   1,
                   {},
                   "GET /" + std::string(kDocument) +
                       " after 1 attempts: the server answered with status 302"});
  // Eleven answers are needed: the first request and the ten redirects followed from it each use
  // one, and the eleventh redirect goes over the limit. All eleven requests belong to a single
  // attempt, hence "after 1 attempts" beside 11 requests.
  cases.push_back(
      {"endless redirects are final",
       std::vector<Answer>(11, Answer::redirect("/" + std::string(kDocument))),
       "{}",
       11,
       {},
       "GET /" + std::string(kDocument) + " after 1 attempts: Maximum (10) redirects followed"});
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The transfer itself was complete, so
  // asking again would bring the same bytes and the failure is final.
  cases.push_back(
      {"text that is not UTF-8 is final",
       {},
       "{\"commit\": \"\xff\xfe\"}",
       1,
       {},
       "GET /" + std::string(kDocument) + " after 1 attempts: the body is not UTF-8 text"});
  return cases;
}

TEST(ReaderText, FaultsEndAsTheRetryRuleSays) {
  for (auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    // Each case has its own origin, so its request counts start at zero and no scripted answer is
    // left over from the case before.
    TestOrigin origin;
    origin.put(std::string(kDocument), c.body);
    // The target of the redirect case. It holds the same body, so the comparison below needs no
    // special branch for it.
    origin.put("elsewhere.json", c.body);
    origin.script(std::string(kDocument), c.script);
    Sleeps sleeps;
    LogCapture log;
    Reader reader(origin.url(), sleeps.recorder());

    auto text = reader.get_text(kDocument, 15s, 30s);

    if (c.error) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().to_string(), *c.error);
    } else {
      ASSERT_TRUE(text) << text.error().to_string();
      if (c.absent) {
        EXPECT_EQ(*text, std::nullopt);
      } else {
        EXPECT_EQ(*text, c.body);
      }
    }
    EXPECT_EQ(origin.requests(kDocument), c.attempts);
    // Rebuilds the warnings word for word. For three 503s, the entry at i = 1 reads "GET
    // /release/macos-arm64/2026.09.18.1.json: the server answered with status 503; trying again in
    // 1.0s". The array has three entries, so a case may list at most three causes.
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.warned.size(); ++i) {
      expected.push_back(fmt::format("GET /{}: {}; trying again in {}s", kDocument, c.warned[i],
                                     std::array{"0.5", "1.0", "2.0"}[i]));
    }
    EXPECT_EQ(warnings(log), expected);
    // Each retry logs one warning and sleeps once, so the number of expected warnings also fixes
    // the expected delays.
    EXPECT_EQ(sleeps.delays(), delays_for(static_cast<int>(c.warned.size())));
  }
}

TEST(ReaderText, TrailingSlashesOnTheOriginMakeTheSameAddresses) {
  TestOrigin origin;
  origin.put("channel/stable/macos-arm64.json", "{}");
  Reader reader(origin.url() + "///");
  EXPECT_EQ(reader.origin(), origin.url());
  auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "{}");
  // Compares the whole map of requests: a slash left over from the origin would turn up as a
  // differently spelled key, even if the server had answered it.
  EXPECT_EQ(origin.all_requests(),
            (std::map<std::string, int>{{"channel/stable/macos-arm64.json", 1}}));
  EXPECT_EQ(origin.last_user_agent(), "hollowmere-launcher/0.1.0");
}

TEST(ReaderText, BytesOfAnyKindAreReadAsTheyCameWhereTextIsRefused) {
  TestOrigin origin;
  const std::string binary("HMCHUNK1\0\xff\xfe binary", 18);
  origin.put("chunks/binary", binary);
  Sleeps sleeps;
  Reader reader(origin.url(), sleeps.recorder());

  auto bytes = reader.get_bytes("chunks/binary", 15s, 30s);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, binary);
  auto absent = reader.get_bytes("chunks/absent", 15s, 30s);
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_EQ(*absent, std::nullopt);
  auto text = reader.get_text("chunks/binary", 15s, 30s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(),
            "GET /chunks/binary after 1 attempts: the body is not UTF-8 text");
}

TEST(ReaderText, ThirtyTwoMebibytesAreReadAndOneByteMoreIsNot) {
  TestOrigin origin;
  // The limit is inclusive: 32 MiB is 33554432 bytes and is accepted, and the next body is one
  // byte longer. The length will not change on another attempt, so that failure is final.
  origin.put("exact.json", std::string(32 * kMiB, 'a'));
  origin.put("over.json", std::string(32 * kMiB + 1, 'a'));
  Sleeps sleeps;
  Reader reader(origin.url(), sleeps.recorder());

  auto exact = reader.get_text("exact.json", 15s, 30s);
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(exact->value().size(), 32 * kMiB);

  auto over = reader.get_text("over.json", 15s, 30s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "GET /over.json after 1 attempts: the body is larger than the 33554432 bytes a "
            "document may have");
  EXPECT_EQ(origin.requests("over.json"), 1);
  EXPECT_TRUE(sleeps.delays().empty());
}

TEST(ReaderText, ATimeOutIsRetried) {
  TestOrigin origin;
  origin.put("slow.json", "{}");
  // Held until the origin goes, long after every attempt has given up.
  const auto gate = origin.gate();
  // One held answer for each of the four attempts. With fewer, a later attempt would get the
  // stored document and succeed.
  origin.script("slow.json", {Answer::serve().held(gate), Answer::serve().held(gate),
                              Answer::serve().held(gate), Answer::serve().held(gate)});
  Sleeps sleeps;
  LogCapture log;
  Reader reader(origin.url(), sleeps.recorder());

  // The 100 ms limit is the one that runs out here. It applies to each attempt anew, which is why
  // four requests reach the origin.
  auto text = reader.get_text("slow.json", 3s, 100ms);

  ASSERT_FALSE(text);
  // The elapsed time differs from run to run, so the text is matched by a pattern. MatchesRegex
  // must match the whole string, so the rest of the message is still pinned.
  EXPECT_THAT(text.error().to_string(),
              MatchesRegex("GET /slow.json after 4 attempts: Operation timed out after [0-9]+ "
                           "milliseconds with 0 bytes received"));
  EXPECT_EQ(origin.requests("slow.json"), 4);
  EXPECT_EQ(warnings(log).size(), 3u);
}

// A bound socket that never listens: every connection to it is refused.
class RefusingPort {
 public:
  // The socket stays bound for the life of the object, so no other program can be given the port
  // in the meantime and answer on it. That makes the refusal dependable, which a port number
  // picked by hand would not be.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroing leaves the port at 0, which asks the system to choose a free one; getsockname then
    // reads back which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The conditions run in order and stop at the first failure, so bind is not tried on a bad
    // descriptor. ADD_FAILURE is used because the fatal ASSERT macros cannot be used in a
    // constructor; the object then carries on with whatever port the address holds.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no port to refuse from";
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ReaderText, AConnectionThatCannotBeMadeIsRetried) {
  RefusingPort dead;
  Sleeps sleeps;
  LogCapture log;
  Reader reader(dead.url(), sleeps.recorder());
  auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);

  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().to_string(),
              MatchesRegex(fmt::format("GET /channel/stable/macos-arm64.json after 4 attempts: "
                                       "Failed to connect to 127.0.0.1 port {} after [0-9]+ ms: "
                                       "Couldn't connect to server",
                                       dead.port())));
  // A refused connection follows the same schedule as a 503: three waits, then the error after the
  // fourth attempt.
  EXPECT_EQ(sleeps.delays(), delays_for(3));
  EXPECT_EQ(warnings(log).size(), 3u);
}

// Clears the proxy variables for one test and puts back what was there before.
class ProxyVariables {
 public:
  // The order is the order of precedence, and TheFirstVariableSetNamesTheProxy walks it by index.
  // Moving an entry changes what that test demands of the Reader.
  static constexpr std::array<const char*, 6> kProxies = {
      "ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"};
  static constexpr std::array<const char*, 2> kNoProxies = {"NO_PROXY", "no_proxy"};

  // Clears all eight names, including the exceptions, so the settings of the machine the tests run
  // on cannot decide the outcome. The environment belongs to the whole process, so a value left
  // behind would reach later tests.
  ProxyVariables() {
    for (const char* name : all()) {
      // A variable set to an empty value is saved too, since getenv returns null only for one that
      // is not set. The destructor can then restore the difference.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  // Clears everything before restoring: set() may have added names that were unset at the start,
  // and these appear nowhere in saved_.
  ~ProxyVariables() {
    for (const char* name : all()) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  static std::vector<const char*> all() {
    std::vector<const char*> names(kProxies.begin(), kProxies.end());
    names.insert(names.end(), kNoProxies.begin(), kNoProxies.end());
    return names;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ReaderProxy, TheFirstVariableSetNamesTheProxy) {
  TestOrigin proxy;
  proxy.put("channel/stable/macos-arm64.json", "{}");
  RefusingPort dead;
  // In each round the variable at `first` names the working proxy, all later ones name the
  // refusing port, and earlier ones are unset. For first = 2, HTTPS_PROXY works while https_proxy,
  // HTTP_PROXY and http_proxy lead nowhere, so a success shows that HTTPS_PROXY wins over those
  // three.
  for (std::size_t first = 0; first < ProxyVariables::kProxies.size(); ++first) {
    SCOPED_TRACE(ProxyVariables::kProxies[first]);
    ProxyVariables variables;
    for (std::size_t i = first; i < ProxyVariables::kProxies.size(); ++i) {
      variables.set(ProxyVariables::kProxies[i], i == first ? proxy.url() : dead.url());
    }
    Sleeps sleeps;
    // A host that resolves nowhere: only the proxy can answer for it.
    Reader reader("http://releases.hollowmere.invalid", sleeps.recorder());
    auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "{}");
    // The proxy lives through the whole loop and its count adds up: one request in the first
    // round, two after the second, and so on.
    EXPECT_EQ(proxy.proxied(), static_cast<int>(first) + 1);
  }
}

TEST(ReaderProxy, HostsInNoProxyAreReachedDirectly) {
  TestOrigin origin;
  origin.put("channel/stable/macos-arm64.json", "{}");
  RefusingPort dead;
  for (const char* name : ProxyVariables::kNoProxies) {
    SCOPED_TRACE(name);
    ProxyVariables variables;
    variables.set("HTTPS_PROXY", dead.url());
    // The origin's host is the second entry, so the list must be split at the comma and searched
    // beyond its first name.
    variables.set(name, "example.org,127.0.0.1");
    Reader reader(origin.url());
    auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "{}");
  }
  EXPECT_EQ(origin.proxied(), 0);

  // The counter-test: with the same kind of proxy setting but no exception list, the call must
  // fail at the refusing port. Without it, the loop above would also pass if proxies were ignored
  // altogether.
  ProxyVariables variables;
  variables.set("https_proxy", dead.url());
  Sleeps sleeps;
  Reader reader(origin.url(), sleeps.recorder());
  auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().to_string(),
              MatchesRegex(fmt::format(".* after 4 attempts: Failed to connect to 127.0.0.1 port "
                                       "{} after [0-9]+ ms: Couldn't connect to server",
                                       dead.port())));
  // Both requests come from the loop above. The last Reader added none, so a proxy that cannot be
  // reached is not bypassed by going to the origin directly.
  EXPECT_EQ(origin.requests("channel/stable/macos-arm64.json"), 2);
}

std::string big_value() { return std::string(100, 'b'); }

// A server that answers every connection with the same bytes, whatever they are, and closes it:
// for answers no HTTP server library would send.
class RawOrigin {
 public:
  explicit RawOrigin(std::string reply) : reply_(std::move(reply)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Stops at the first call that fails, as in RefusingPort. Here the socket does listen, and
    // connections that come in while serve() is busy with another wait in the queue.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no port to answer from";
    }
    port_ = ntohs(address.sin_port);
    // Started last, once the socket listens and the reply is in place. The thread reads reply_
    // without a lock, which holds only as long as nothing changes it after this point.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the thread blocked in accept, the join waits until it has
  // left serve(), and only then is the descriptor closed. Closed earlier, its number could be
  // given to another file while the thread still used it.
  ~RawOrigin() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept below
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int connections() const { return connections_.load(); }

 private:
  // Handles one connection at a time and returns only when accept fails, which the destructor
  // brings about. Each reply ends its connection, so a further attempt must connect again, and the
  // number of connections equals the number of attempts.
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++connections_;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request headers, which may come in several parts.
      // The requests are GETs, so no body follows.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      for (std::size_t sent = 0; sent < reply_.size();) {
        // send may take only part of the data, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a connection the client has dropped into an error return; otherwise
        // the signal could end the whole test program while the oversized headers are going out.
        const ssize_t n = ::send(client, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      // Reads until the client closes. Closing a socket with unread input can reset the
      // connection, and the client might then lose the end of the reply and report another error
      // than the one expected.
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(client);
    }
  }

  std::string reply_;
  int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Answers that are no proper HTTP: a malformed status line may pass on another attempt; headers
// past the limit never do, however libcurl reports them. Documents and blobs alike.
TEST(ReaderAnswers, MalformedStatusLinesAreRetriedAndOversizedHeadersAreFinal) {
  // The 3000 lines come to about 350,000 bytes, past the limit of 262,144 for all headers
  // together. Each line is short, so it is the total that is refused and not the length of one
  // header.
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 3000; ++i) many_headers += fmt::format("X-Filler-{}: {}\r\n", i, big_value());
  many_headers += "Content-Length: 2\r\n\r\n{}";
  struct Case {
    std::string name;
    std::string reply;
    int attempts;
    std::string cause;  // a pattern for the error under "... after {} attempts: "
  };
  // The first three replies fail in libcurl's parser and are retried; the last two are final. The
  // single 200,000 byte header stays below the 262,144 byte total, so libcurl's own limit stops
  // it, and ".+" leaves that wording open.
  const Case cases[] = {
      {"a status line that is no HTTP", "garbage\r\n\r\n{}", 4,
       "Received HTTP/0.9 when not allowed"},
      {"a status code that is no number", "HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}", 4,
       "Unsupported response code in HTTP response"},
      {"no status code at all", "HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 4,
       "Unsupported HTTP version in response"},
      {"headers past the limit", many_headers, 1,
       "the response headers are larger than the 262144 bytes an answer may have"},
      {"one header past libcurl's own limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') + "\r\nContent-Length: 2\r\n\r\n{}",
       1, ".+"},
  };
  // The replies all carry exactly these two bytes as their body. The digest would therefore match
  // if an answer were let through, and a refusal can only come from the status line or the
  // headers.
  const std::string blob = "{}";
  const Digest digest = Digest::of_bytes(blob);
  for (const auto& c : cases) {
    for (const bool as_blob : {false, true}) {
      SCOPED_TRACE(c.name + (as_blob ? ", a blob" : ", a document"));
      RawOrigin origin(c.reply);
      TempDir dir;
      Sleeps sleeps;
      Progress progress;
      Reader reader(origin.url(), sleeps.recorder());
      const std::string path = as_blob ? blob_path(digest) : "channel/stable/macos-arm64.json";
      // Called on the spot, it reduces two different result types to one optional error, so the
      // checks below serve documents and blobs alike. An empty result means the call wrongly
      // succeeded.
      const auto error = [&]() -> std::optional<hm_core::Error> {
        if (as_blob) {
          auto fetched = reader.fetch_blob_reporting(digest, dir / "blob", blob.size(), progress);
          if (fetched) return std::nullopt;
          return fetched.error();
        }
        auto text = reader.get_text(path, 3s, 5s);
        if (text) return std::nullopt;
        return text.error();
      }();
      ASSERT_TRUE(error);
      EXPECT_THAT(error->to_string(), MatchesRegex(fmt::format("GET /{} after {} attempts: {}",
                                                               path, c.attempts, c.cause)));
      EXPECT_EQ(origin.connections(), c.attempts);
      EXPECT_EQ(sleeps.delays(), delays_for(c.attempts - 1));
      EXPECT_EQ(progress.bytes_done.load(), 0u);
    }
  }
}

// Sets SSL_CERT_FILE for one test and puts back what was there.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::filesystem::path& file) {
    // An empty optional records that the variable was not set, which differs from being set to an
    // empty text. The destructor needs that to choose between restoring a value and removing the
    // name.
    if (const char* before = std::getenv("SSL_CERT_FILE")) saved_ = before;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCertificate() {
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Anyone on the path of a plain http answer could rewrite it, so an https origin's redirects
// are followed to https addresses only; a plain origin keeps following both.
TEST(ReaderRedirects, FromAnHttpsOriginOnlyHttpsAddressesAreFollowed) {
  const std::string path = "channel/stable/macos-arm64.json";
  TestOrigin plain;
  plain.put(path, "{\"from\": \"plain\"}");
  TestOrigin secure(TestOrigin::Scheme::https);
  secure.put(path, "{\"from\": \"secure\"}");
  secure.put("moved.json", "{\"from\": \"moved\"}");
  // Declared before both readers and so undone after they are gone. The plain reader needs it too,
  // because its redirect ends at the secure origin.
  const TrustedCertificate trust(secure.certificate());
  Sleeps sleeps;
  Reader reader(secure.url(), sleeps.recorder());

  secure.script(path, {Answer::redirect(plain.url() + "/" + path)});
  auto refused = reader.get_text(path, 3s, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("GET /{} after 1 attempts: the server redirected the request to {}/{}, "
                        "and from an https origin only https addresses are followed",
                        path, plain.url(), path));
  // The refusal has to come before the request is sent: an error reported after the plain origin
  // had already been asked would fail here.
  EXPECT_EQ(plain.requests(path), 0);

  // An address without a scheme is resolved against the https origin, so it stays https and is
  // followed.
  secure.script(path, {Answer::redirect("/moved.json")});
  auto moved = reader.get_text(path, 3s, 5s);
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(**moved, "{\"from\": \"moved\"}");

  // The other direction is allowed: starting from plain http, a redirect to https loses nothing.
  plain.script(path, {Answer::redirect(secure.url() + "/moved.json")});
  Reader plain_reader(plain.url(), sleeps.recorder());
  auto upgraded = plain_reader.get_text(path, 3s, 5s);
  ASSERT_TRUE(upgraded) << upgraded.error().to_string();
  EXPECT_EQ(**upgraded, "{\"from\": \"moved\"}");
  EXPECT_TRUE(sleeps.delays().empty());
}

// An option the HTTP client refuses would send a request other than the one meant: it is final,
// and the error names it. libcurl refuses strings longer than 8 MiB.
TEST(ReaderText, AnOptionTheClientRefusesIsFinalAndNamed) {
  Sleeps sleeps;
  // The origin alone is 9 MiB, past the limit before a key is added. The option fails while the
  // request is being set up, so nothing needs to listen at this address.
  Reader reader("http://127.0.0.1/" + std::string(9 * kMiB, 'a'), sleeps.recorder());
  auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().to_string(),
            "GET /channel/stable/macos-arm64.json after 1 attempts: setting CURLOPT_URL: A libcurl "
            "function was given a bad argument");
  EXPECT_TRUE(sleeps.delays().empty());
}

TEST(ReaderText, AMalformedAddressIsFinal) {
  Sleeps sleeps;
  // The bracket of the IPv6 address is not closed, so the address cannot be parsed. A retry would
  // meet the same text, hence one attempt; the pattern leaves the cause's wording open.
  Reader reader("http://[::1", sleeps.recorder());
  auto text = reader.get_text("channel/stable/macos-arm64.json", 3s, 5s);
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().to_string(),
              MatchesRegex("GET /channel/stable/macos-arm64.json after 1 attempts: .+"));
  EXPECT_TRUE(sleeps.delays().empty());
}

// ---- documents --------------------------------------------------------------------------------

std::string pointer_document(std::string_view channel, std::string_view version) {
  return fmt::format(
      R"({{"schema": 1, "platform": "macos-arm64", "channel": "{}", "version": "{}",)"
      R"( "published": "2026-09-18T12:00:00Z", "total_bytes": 33,)"
      R"( "bootstrap": {{"sha256": "{}", "size": 20, "name": "Hollowmere.zip"}}}})",
      channel, version, std::string(64, 'b'));
}

// Builds a complete manifest, so a refusal in the tests comes from where it is stored or how it is
// signed, and not from a missing field. The signed test searches for the commit text "4f2a9c1" to
// change one byte; if the commit is changed here, it must be changed there as well.
std::string release_document(std::string_view platform, std::string_view version) {
  return fmt::format(
      R"({{"schema": 1, "platform": "{}", "version": "{}", "commit": "4f2a9c1",)"
      R"( "published": "2026-09-18T12:00:00Z", "launcher": {{"sha256": "{}", "size": 10}},)"
      R"( "bootstrap": {{"sha256": "{}", "size": 20, "name": "Hollowmere.zip"}},)"
      R"( "game": "Game/hollowmere", "files": [{{"path": "Game/hollowmere", "sha256": "{}",)"
      R"( "size": 10}}]}})",
      platform, version, std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'a'));
}

constexpr hm_core::Platform kMac = hm_core::Platform::MacosArm64;

TEST(ReaderDocuments, AChannelPointerIsReadAndTiedToItsAddress) {
  TestOrigin origin;
  const std::string good = pointer_document("stable", "2026.09.18.1");
  // Cut off after the comma, so it fails in the JSON parser itself. The expected error below is
  // taken from from_json, which keeps this test independent of the parser's wording.
  const std::string not_json = "{\"schema\": 1,";
  origin.put("channel/stable/macos-arm64.json", good);
  origin.put("channel/test/macos-arm64.json", good);  // says stable
  origin.put("channel/stable/windows-x64.json", not_json);
  Sleeps sleeps;
  LogCapture log;
  Reader reader(origin.url(), sleeps.recorder());

  auto pointer = reader.channel_pointer(Channel::Stable, kMac);
  ASSERT_TRUE(pointer) << pointer.error().to_string();
  ASSERT_TRUE(pointer->has_value());
  EXPECT_EQ(**pointer, *ChannelPointer::from_json(good));

  // The document parses without fault, but the channel it names is not the one in its address.
  // Accepting it would hand the stable release to somebody who asked for the test channel.
  auto other = reader.channel_pointer(Channel::Test, kMac);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(),
            "/channel/test/macos-arm64.json holds the stable pointer for macos-arm64, which is "
            "not what it is the key of");

  auto broken = reader.channel_pointer(Channel::Stable, hm_core::Platform::WindowsX64);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "/channel/stable/windows-x64.json: " +
                ChannelPointer::from_json(not_json).error().to_string());

  // Nothing is stored for this pair. A channel without a pointer is a normal state, so the call
  // succeeds with an empty optional, after one request and without a warning.
  auto none = reader.channel_pointer(Channel::Test, hm_core::Platform::WindowsX64);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(origin.requests("channel/test/windows-x64.json"), 1);
  EXPECT_TRUE(sleeps.delays().empty());
  EXPECT_TRUE(warnings(log).empty());
}

TEST(ReaderDocuments, AReleaseIsReadAndTiedToItsAddress) {
  const hm_core::Version version = *hm_core::Version::parse("2026.09.18.1");
  const std::string path = "release/macos-arm64/2026.09.18.1.json";
  const std::string good = release_document("macos-arm64", "2026.09.18.1");
  TestOrigin origin;
  Sleeps sleeps;
  Reader reader(origin.url(), sleeps.recorder());

  {
    SCOPED_TRACE("missing");
    // Must run before anything is stored at the path. Unlike a missing pointer, a missing release
    // is an error, because a release is asked for only when something refers to it.
    auto release = reader.release(kMac, version);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().to_string(),
              "/release/macos-arm64/2026.09.18.1.json is not there, and a channel points at it");
  }
  {
    SCOPED_TRACE("the one asked for");
    origin.put(path, good);
    auto release = reader.release(kMac, version);
    ASSERT_TRUE(release) << release.error().to_string();
    EXPECT_EQ(*release, *Release::from_json(good));
  }
  // Each pair differs from the request in one respect: first the version, then the platform. Both
  // have to be compared, since a check of only one would let the other document through.
  for (const auto& [platform, other] :
       {std::pair{"macos-arm64", "2026.09.18.2"}, std::pair{"windows-x64", "2026.09.18.1"}}) {
    SCOPED_TRACE(fmt::format("{} {}", platform, other));
    origin.put(path, release_document(platform, other));
    auto release = reader.release(kMac, version);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().to_string(),
              fmt::format("/release/macos-arm64/2026.09.18.1.json holds the {} release {}, which "
                          "is not what it is the key of",
                          platform, other));
  }
  {
    SCOPED_TRACE("not a manifest");
    // Valid JSON but not an object, so the refusal comes from the manifest rules and not from the
    // JSON syntax.
    origin.put(path, "[]");
    auto release = reader.release(kMac, version);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().to_string(),
              "/" + path + ": " + Release::from_json("[]").error().to_string());
  }
  {
    SCOPED_TRACE("an origin that keeps failing");
    // Four answers use up every attempt. The result must say that the server failed; it must not
    // claim, as the first block does, that the release is not there.
    origin.script(path, std::vector<Answer>(4, Answer::status(503)));
    auto release = reader.release(kMac, version);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().to_string(),
              "GET /release/macos-arm64/2026.09.18.1.json after 4 attempts: the server answered "
              "with status 503");
  }
}

// ---- signed documents -------------------------------------------------------------------------

using hm_testing::signed_text;
using hm_testing::statement_of;
using hm_testing::TestKey;

// The signature of `document` at `path` as the origin serves it: at its digest address.
std::string signature_at(std::string_view path, std::string_view document) {
  return signature_key(path, Digest::of_bytes(document));
}

TEST(ReaderSigned, DocumentsAreReadOnlyWithATrustedSignatureFetchedUnderTheSameRetries) {
  const TestKey key, other, stranger;
  const std::string pointer_path = "channel/stable/macos-arm64.json";
  const std::string pointer = pointer_document("stable", "2026.09.18.1");
  const std::string release = release_document("macos-arm64", "2026.09.18.1");
  const hm_core::Version version = *hm_core::Version::parse("2026.09.18.1");
  const Statement pointer_statement = statement_of(pointer_path, pointer, 7);
  TestOrigin origin;
  origin.put(pointer_path, pointer);
  origin.put(signature_at(pointer_path, pointer), signed_text(pointer_statement, {&key}));
  origin.put(std::string(kDocument), release);
  origin.put(signature_at(kDocument, release),
             signed_text(statement_of(kDocument, release), {&stranger, &other}));
  Sleeps sleeps;
  LogCapture log;
  const Reader reader(origin.url(), sleeps.recorder(), Reader::kStallWindow,
                      Trust({key.public_key(), other.public_key()}));

  // Either trusted key will do, beside one nobody trusts; a signature that fails on its way is
  // asked again like any text.
  origin.script(signature_at(pointer_path, pointer), {Answer::status(503), Answer::cut_after(10)});
  auto offered = reader.offered_pointer(Channel::Stable, kMac);
  ASSERT_TRUE(offered) << offered.error().to_string();
  ASSERT_FALSE(offered->refused) << offered->refused->to_string();
  EXPECT_EQ(*offered->pointer, *ChannelPointer::from_json(pointer));
  ASSERT_TRUE(offered->vouched);
  EXPECT_EQ(offered->vouched->statement, pointer_statement);
  EXPECT_EQ(offered->vouched->key_id, key.public_key().id());
  EXPECT_EQ(origin.requests(signature_at(pointer_path, pointer)), 3);
  EXPECT_EQ(sleeps.delays(), delays_for(2));
  auto read_release = reader.release(kMac, version);
  ASSERT_TRUE(read_release) << read_release.error().to_string();
  EXPECT_EQ(origin.requests(signature_at(kDocument, release)), 1);
  EXPECT_EQ(origin.requests(std::string(kDocument) + ".sig"), 0);

  // Each refusal comes before the document is read at all. A signature missing, or made for
  // other bytes or another document, is asked for once more with the document; the others are
  // final at once.
  struct Case {
    std::string name;
    std::string document;
    std::optional<std::string> signature;  // at the document's digest address
    std::string error;
    int asked;  // how often the document was asked for
  };
  std::string changed = release;
  changed[changed.find("4f2a9c1")] = '5';
  std::string wrong_bytes = signed_text(statement_of(kDocument, release), {&other});
  char& digit = wrong_bytes[wrong_bytes.size() - 2];
  digit = digit == '1' ? '2' : '1';
  const std::string name = "/" + std::string(kDocument);
  const std::string sig = "/" + signature_at(kDocument, release);
  const std::vector<Case> cases = {
      {"changed by one byte, so its signature is elsewhere", changed, std::nullopt,
       fmt::format("{} is not signed: /{} is not there", name, signature_at(kDocument, changed)),
       2},
      {"a signature that does not hold", release, wrong_bytes,
       fmt::format("{} does not match its signature by key {}", name, other.public_key().id()), 1},
      {"by a key nobody trusts", release,
       signed_text(statement_of(kDocument, release), {&stranger}),
       fmt::format("{} is signed by key {}, which is not among the trusted keys ({}, {})", name,
                   stranger.public_key().id(), key.public_key().id(), other.public_key().id()),
       1},
      {"without a signature", release, std::nullopt,
       fmt::format("{} is not signed: {} is not there", name, sig), 2},
      {"with the signature of another document", release,
       signed_text(statement_of("release/macos-arm64/2026.09.17.1.json", release), {&other}),
       fmt::format("{} is the signature of release/macos-arm64/2026.09.17.1.json, not of {}", sig,
                   name),
       2},
      {"with a signature that is no signature", release, "signature\n",
       fmt::format("{} is not a signature: its first line is not \"hollowmere-signature: 2\"", sig),
       1},
      {"not a manifest, signed", "[]", signed_text(statement_of(kDocument, "[]"), {&other}),
       name + ": " + Release::from_json("[]").error().to_string(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin hostile;
    hostile.put(std::string(kDocument), c.document);
    if (c.signature) hostile.put(signature_at(kDocument, c.document), *c.signature);
    Sleeps none;
    const Reader checking(hostile.url(), none.recorder(), Reader::kStallWindow,
                          Trust({key.public_key(), other.public_key()}));
    auto refused = checking.release(kMac, version);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    EXPECT_EQ(hostile.requests(kDocument), c.asked);
    EXPECT_TRUE(none.delays().empty());
  }

  // A channel with no pointer is still a channel with no pointer, signature or not.
  auto absent = reader.channel_pointer(Channel::Test, kMac);
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_EQ(*absent, std::nullopt);
}

// A pointer answered by a cache that still holds the one before, or read between a publish's two
// writes, is read once more with its signature and taken when the two then agree; a refusal
// that holds is told apart from an origin that could not be asked.
TEST(ReaderSigned, APointerWhoseSignatureIsNotThereIsReadOnceMoreBeforeItIsRefused) {
  const TestKey key;
  const std::string path = "channel/stable/macos-arm64.json";
  const std::string old_pointer = pointer_document("stable", "2026.09.18.1");
  const std::string new_pointer = pointer_document("stable", "2026.09.19.1");
  TestOrigin origin;
  origin.put(path, new_pointer);
  origin.put(signature_at(path, new_pointer),
             signed_text(statement_of(path, new_pointer, 2), {&key}));
  origin.script(path, {Answer::body(old_pointer)});
  Sleeps sleeps;
  LogCapture log;
  const Reader reader(origin.url(), sleeps.recorder(), Reader::kStallWindow,
                      Trust({key.public_key()}));
  auto offered = reader.offered_pointer(Channel::Stable, kMac);
  ASSERT_TRUE(offered) << offered.error().to_string();
  ASSERT_FALSE(offered->refused) << offered->refused->to_string();
  EXPECT_EQ(offered->pointer->version, *hm_core::Version::parse("2026.09.19.1"));
  EXPECT_EQ(origin.requests(path), 2);
  EXPECT_EQ(origin.requests(signature_at(path, old_pointer)), 1);
  EXPECT_TRUE(sleeps.delays().empty());
  EXPECT_THAT(warnings(log),
              ElementsAre(fmt::format("/{} is not signed: /{} is not there; reading /{} and its "
                                      "signature once more",
                                      path, signature_at(path, old_pointer), path)));

  // Twice the same: refused, and the origin answered, so it is no read error.
  origin.script(path, {Answer::body(old_pointer), Answer::body(old_pointer)});
  auto refused = reader.offered_pointer(Channel::Stable, kMac);
  ASSERT_TRUE(refused) << refused.error().to_string();
  EXPECT_FALSE(refused->pointer);
  ASSERT_TRUE(refused->refused);
  EXPECT_EQ(refused->refused->to_string(), fmt::format("/{} is not signed: /{} is not there", path,
                                                       signature_at(path, old_pointer)));
  auto as_error = reader.channel_pointer(Channel::Stable, kMac);
  EXPECT_TRUE(as_error) << "the script has run out: the pointer reads as published";
}

TEST(ReaderSigned, AReaderWithoutKeysNeverAsksForASignature) {
  TestOrigin origin;
  origin.put("channel/stable/macos-arm64.json", pointer_document("stable", "2026.09.18.1"));
  origin.put(std::string(kDocument), release_document("macos-arm64", "2026.09.18.1"));
  const Reader reader(origin.url());
  ASSERT_TRUE(reader.channel_pointer(Channel::Stable, kMac));
  ASSERT_TRUE(reader.release(kMac, *hm_core::Version::parse("2026.09.18.1")));
  // Checks that none of the addresses asked for is a signature; the size check that follows shows
  // that the two documents were the only requests. A Reader built without keys reads unsigned
  // documents as they are.
  for (const auto& [path, count] : origin.all_requests()) {
    EXPECT_FALSE(path.ends_with(".sig")) << path;
  }
  EXPECT_EQ(origin.all_requests().size(), 2u);
}

// ---- blobs ------------------------------------------------------------------------------------

class ReaderBlob : public ::testing::Test {
 protected:
  // 3 MiB and a bit: three whole pieces and a short last one.
  const std::string bytes = hm_testing::varied_bytes(3 * kMiB + 12345, 7);
  const Digest digest = Digest::of_bytes(bytes);
  const std::string path = blob_path(digest);
  const std::string description = "GET /" + path;

  TestOrigin origin;
  TempDir dir;
  // Nothing in the fixture creates the staging folder, so a fetch has to make it.
  const std::filesystem::path destination = dir / "staging" / (digest.to_string() + ".part");
  Progress progress;
  Sleeps sleeps;
  LogCapture log;

  // Counts from a figure left by other downloads, so a take-back that goes too far shows.
  static constexpr std::uint64_t kBefore = 5000;

  // Each test gets a new fixture, so the origin's counts, the sleeps and the log start empty, and
  // the counter starts at 5000.
  void SetUp() override {
    origin.put(path, bytes);
    progress.bytes_done = kBefore;
  }

  // Asks for the fixture's digest and size whatever the Reader's origin serves, which lets a test
  // put a different body behind the right address.
  hm_core::Result<void> fetch(const Reader& reader) {
    return reader.fetch_blob_reporting(digest, destination, bytes.size(), progress);
  }
  // The error names the size and digest of what came and of what was asked for. For the body that
  // is one byte short, the sizes read 3158072 and 3158073.
  std::string mismatch(std::string_view came) const {
    return fmt::format(
        "{} after 1 attempts: /{} came back as {} bytes hashing to {}, and the release asks for "
        "{} bytes hashing to {}",
        description, path, came.size(), Digest::of_bytes(came), bytes.size(), digest);
  }
};

TEST_F(ReaderBlob, ArrivesWholeAndCountsItsBytes) {
  Reader reader(origin.url(), sleeps.recorder());
  // The old file is longer than the blob. If it were overwritten without being cut, its tail would
  // remain and the comparison of the contents would fail.
  hm_testing::write_file(destination, std::string(5 * kMiB, 'z'));  // an older, longer attempt

  auto fetched = fetch(reader);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
  EXPECT_EQ(origin.requests(path), 1);
  EXPECT_TRUE(warnings(log).empty());
}

// The ring moves with the bytes written, not with whole blobs or buffers: a blob far smaller
// than the 1 MiB pieces, held by the origin part way, already counts what has come.
TEST_F(ReaderBlob, BytesCountAsSoonAsTheyAreWritten) {
  const std::string small = hm_testing::varied_bytes(600'000, 9);
  const std::string small_path = blob_path(Digest::of_bytes(small));
  origin.put(small_path, small);
  const auto gate = origin.gate();
  origin.script(small_path, {Answer::serve().stalling(200'000, gate)});
  Reader reader(origin.url(), sleeps.recorder());

  auto running = std::async(std::launch::async, [&] {
    return reader.fetch_blob_reporting(Digest::of_bytes(small), destination, small.size(),
                                       progress);
  });
  EXPECT_TRUE(gate->wait_for_arrivals(1));
  for (int i = 0; i < 30'000 && progress.bytes_done.load() < kBefore + 200'000; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(progress.bytes_done.load(), kBefore + 200'000);  // while the rest is held back
  gate->open();

  auto fetched = running.get();
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(progress.bytes_done.load(), kBefore + small.size());
  EXPECT_EQ(read_file(destination), small);
}

TEST_F(ReaderBlob, AnEmptyBlobMakesAnEmptyFile) {
  const Digest empty = Digest::of_bytes(std::string_view{});
  origin.put(blob_path(empty), "");
  Reader reader(origin.url(), sleeps.recorder());
  // With a size of 0 no write ever comes, so the file must be created for the answer itself and
  // not by the first bytes.
  auto fetched = reader.fetch_blob_reporting(empty, destination, 0, progress);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_TRUE(std::filesystem::is_regular_file(destination));
  EXPECT_EQ(std::filesystem::file_size(destination), 0u);
}

// Bodies that do not match are deleted at once, without a retry, and their bytes are taken back.
TEST_F(ReaderBlob, ABodyThatDoesNotMatchIsRefusedAndDeleted) {
  std::string other = bytes;
  // Flips one bit at the start of the third 1 MiB piece. The size stays right, so only the digest
  // can tell the body from the blob.
  other[2 * kMiB] ^= 1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"one byte short", bytes.substr(0, bytes.size() - 1)},
      {"other bytes of the same size", other},
      {"nothing at all", ""},
  };
  for (const auto& [name, came] : cases) {
    SCOPED_TRACE(name);
    TestOrigin bad;
    // The right blob waits behind the bad answer: if the mismatch were retried, the fetch would
    // succeed and the case would fail.
    bad.put(path, bytes);
    bad.script(path, {Answer::body(came)});
    progress.bytes_done = kBefore;
    Reader reader(bad.url(), sleeps.recorder());

    auto fetched = fetch(reader);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), mismatch(came));
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
    EXPECT_EQ(bad.requests(path), 1);
  }
  EXPECT_TRUE(sleeps.delays().empty());
  EXPECT_TRUE(warnings(log).empty());
}

// Counts the bytes written to each file opened for writing, so a test sees what reached the disk
// of a file that is gone by the time it looks.
class WriteWatch : public hm_platform::ForwardingFileService {
 public:
  // The Reader is given no reference to this object. scope_ puts it in the place of the process's
  // file service for as long as it lives, so it has to exist before the download starts.
  WriteWatch() : ForwardingFileService(hm_platform::system_files()), scope_(*this) {}

  hm_core::Result<hm_platform::File> open(const std::filesystem::path& path,
                                          hm_platform::OpenMode mode) override {
    auto opened = ForwardingFileService::open(path, mode);
    if (opened) {
      std::lock_guard lock(mutex_);
      written_[opened->handle()] = 0;
    }
    return opened;
  }
  hm_core::Result<void> write(int handle, std::string_view bytes) override {
    count(handle, bytes.size());
    return ForwardingFileService::write(handle, bytes);
  }
  hm_core::Result<void> write_at(int handle, std::string_view bytes,
                                 std::uint64_t offset) override {
    count(handle, bytes.size());
    return ForwardingFileService::write_at(handle, bytes, offset);
  }

  // The most bytes any one opened file was given.
  std::uint64_t most_written() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  void count(int handle, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    most_ = std::max(most_, written_[handle] += bytes);
  }

  hm_platform::ScopedFileService scope_;
  mutable std::mutex mutex_;
  std::map<int, std::uint64_t> written_;
  std::uint64_t most_ = 0;
};

// A broken attempt is not begun again from the start: the next asks for the bytes not yet come,
// and what came before stays counted.
TEST_F(ReaderBlob, ABrokenConnectionGoesOnFromTheByteItBrokeAt) {
  const std::uint64_t cut = 2 * kMiB + 100;
  origin.script(path, {Answer::cut_after(cut)});
  std::vector<std::uint64_t> counted_at_retry;
  Reader reader(origin.url(),
                sleeps.recorder([&] { counted_at_retry.push_back(progress.bytes_done.load()); }));

  auto fetched = fetch(reader);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_EQ(origin.ranges(path), (std::vector<std::string>{"", fmt::format("bytes={}-", cut)}));
  EXPECT_EQ(counted_at_retry, std::vector<std::uint64_t>{kBefore + cut});
  EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
  EXPECT_THAT(warnings(log),
              ElementsAre(fmt::format("{}: transfer closed with {} bytes remaining to read; trying "
                                      "again in 0.5s",
                                      description, bytes.size() - cut)));
}

// A line that breaks again and again, each time after some bytes, still brings the blob: no
// attempt that moved counts against the four, and each waits the first delay again.
TEST_F(ReaderBlob, AConnectionThatBreaksFiveTimesAfterSomeBytesFinishes) {
  const std::vector<std::uint64_t> cuts = {100'000, 1, kMiB, 7, 300'000};
  std::vector<Answer> answers;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    answers.push_back(i % 2 == 0 ? Answer::reset_after(cuts[i]) : Answer::cut_after(cuts[i]));
  }
  origin.script(path, std::move(answers));
  std::vector<std::uint64_t> counted_at_retry;
  Reader reader(origin.url(),
                sleeps.recorder([&] { counted_at_retry.push_back(progress.bytes_done.load()); }));

  auto fetched = fetch(reader);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(destination), bytes);
  std::vector<std::string> ranges = {""};
  std::vector<std::uint64_t> counted;
  std::uint64_t came = 0;
  for (const std::uint64_t cut : cuts) {
    came += cut;
    ranges.push_back(fmt::format("bytes={}-", came));
    counted.push_back(kBefore + came);
  }
  EXPECT_EQ(origin.ranges(path), ranges);
  EXPECT_EQ(counted_at_retry, counted);
  EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
  EXPECT_EQ(sleeps.delays(), std::vector<std::chrono::milliseconds>(cuts.size(), 500ms));
}

// The figure the screen would show at every write of a part file, before and after the write is
// counted.
class ProgressWatch : public hm_platform::ForwardingFileService {
 public:
  explicit ProgressWatch(const Progress& progress)
      : ForwardingFileService(hm_platform::system_files()), progress_(progress), scope_(*this) {}

  hm_core::Result<void> write_at(int handle, std::string_view bytes,
                                 std::uint64_t offset) override {
    const std::uint64_t now = progress_.bytes_done.load();
    most_ = std::max(most_.load(), now + bytes.size());
    least_ = std::min(least_.load(), now);
    return ForwardingFileService::write_at(handle, bytes, offset);
  }
  std::uint64_t most() const { return most_; }
  std::uint64_t least() const { return least_; }

 private:
  const Progress& progress_;
  hm_platform::ScopedFileService scope_;
  std::atomic<std::uint64_t> most_{0};
  std::atomic<std::uint64_t> least_{UINT64_MAX};
};

// Whatever answers a resumption that is not the rest of the blob begins it again from its first
// byte: the file cut back, a new hash, the bytes counted so far taken back first.
TEST_F(ReaderBlob, AResumptionAnsweredOtherwiseStartsOverCleanly) {
  const std::uint64_t cut = 3 * kMiB;
  struct Case {
    std::string name;
    Answer answer;
    std::vector<std::string> ranges;
    std::vector<std::uint64_t> counted;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"the whole blob", Answer::whole(), {"", fmt::format("bytes={}-", cut)}, {kBefore + cut}});
  cases.push_back({"the whole blob, broken part way",
                   Answer::whole().broken_after(kMiB),
                   {"", fmt::format("bytes={}-", cut), fmt::format("bytes={}-", kMiB)},
                   {kBefore + cut, kBefore + kMiB}});
  cases.push_back({"a 206 for other bytes",
                   Answer::partial(fmt::format("bytes 0-9/{}", bytes.size()), bytes.substr(0, 10)),
                   {"", fmt::format("bytes={}-", cut), ""},
                   {kBefore + cut, kBefore}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin line;
    line.put(path, bytes);
    std::vector<Answer> answers;
    answers.push_back(Answer::cut_after(cut));
    answers.push_back(std::move(c.answer));
    line.script(path, std::move(answers));
    progress.bytes_done = kBefore;
    std::vector<std::uint64_t> counted_at_retry;
    Reader reader(line.url(),
                  sleeps.recorder([&] { counted_at_retry.push_back(progress.bytes_done.load()); }));
    ProgressWatch watch(progress);

    auto fetched = fetch(reader);

    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_EQ(line.ranges(path), c.ranges);
    EXPECT_EQ(counted_at_retry, c.counted);
    EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
    // Never more than the blob on top of what was there, and never less than that.
    EXPECT_LE(watch.most(), kBefore + bytes.size());
    EXPECT_GE(watch.least(), kBefore);
  }
}

// A network that fails before any byte of the body, by closing the connection or resetting it,
// four times in a row, fails the call; it is named as the network's failure in curl's words,
// never as a write to the disk.
TEST_F(ReaderBlob, FourBreaksBeforeAnyByteFailAfterFourAttempts) {
  using Scheme = TestOrigin::Scheme;
  struct Case {
    std::string name;
    Scheme scheme;
    Answer answer;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"closed", Scheme::http, Answer::cut_after(0),
       fmt::format("transfer closed with {} bytes remaining to read", bytes.size())},
      {"reset", Scheme::http, Answer::reset_after(0), "Recv failure: Connection reset by peer"},
      {"reset under TLS", Scheme::https, Answer::reset_after(0),
       "Recv failure: Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin broken(c.scheme);
    const std::optional<TrustedCertificate> trust =
        c.scheme == Scheme::https
            ? std::optional<TrustedCertificate>(std::in_place, broken.certificate())
            : std::nullopt;
    broken.put(path, bytes);
    broken.script(path, std::vector<Answer>(4, c.answer));
    progress.bytes_done = kBefore;
    WriteWatch watch;
    Sleeps these;
    LogCapture retries;
    Reader reader(broken.url(), these.recorder());

    auto fetched = fetch(reader);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("{} after 4 attempts: {}", description, c.cause));
    EXPECT_EQ(warnings(retries),
              std::vector<std::string>(
                  {fmt::format("{}: {}; trying again in 0.5s", description, c.cause),
                   fmt::format("{}: {}; trying again in 1.0s", description, c.cause),
                   fmt::format("{}: {}; trying again in 2.0s", description, c.cause)}));
    EXPECT_EQ(watch.most_written(), 0u);
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
    EXPECT_EQ(these.delays(), delays_for(3));
    EXPECT_EQ(broken.requests(path), 4);
    // What the attempts wrote is not the blob, and is not left to take room.
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
}

// Fails each write to a ".part" file once `allowed` bytes have gone to it, as a full or failing
// disk does.
class FailingWrites : public hm_platform::ForwardingFileService {
 public:
  FailingWrites(int error, std::uint64_t allowed)
      : ForwardingFileService(hm_platform::system_files()),
        error_(error),
        allowed_(allowed),
        scope_(*this) {}

  hm_core::Result<hm_platform::File> open(const std::filesystem::path& path,
                                          hm_platform::OpenMode mode) override {
    auto opened = ForwardingFileService::open(path, mode);
    if (opened && path.native().ends_with(".part")) {
      std::lock_guard lock(mutex_);
      written_[opened->handle()] = 0;
    }
    return opened;
  }
  hm_core::Result<void> write_at(int handle, std::string_view bytes,
                                 std::uint64_t offset) override {
    {
      std::lock_guard lock(mutex_);
      const auto part = written_.find(handle);
      if (part != written_.end() && (part->second += bytes.size()) > allowed_ && !room_) {
        return hm_core::fail(hm_core::system_error(error_));
      }
    }
    return ForwardingFileService::write_at(handle, bytes, offset);
  }
  // From now on every write goes through, as on a disk that was given room. (The service stays:
  // a part file opened through it is written through it on every attempt.)
  void make_room() {
    std::lock_guard lock(mutex_);
    room_ = true;
  }

 private:
  int error_;
  std::uint64_t allowed_;
  bool room_ = false;
  hm_platform::ScopedFileService scope_;
  std::mutex mutex_;
  std::map<int, std::uint64_t> written_;
};

// Only a write to the disk that fails reads as "writing" the part file, with the system's reason;
// another attempt may find room, so it is retried like a broken connection.
TEST_F(ReaderBlob, AFailedWriteNamesThePartFileAndTheSystemsReason) {
  for (const auto& [error, reason] :
       {std::pair{ENOSPC, "No space left on device"}, std::pair{EIO, "Input/output error"}}) {
    SCOPED_TRACE(reason);
    progress.bytes_done = kBefore;
    FailingWrites disk(error, kMiB);
    Sleeps these;
    LogCapture retries;
    Reader reader(origin.url(), these.recorder());

    auto fetched = fetch(reader);

    // The first attempt wrote a mebibyte, so four more that write nothing end the call.
    ASSERT_FALSE(fetched);
    const std::string cause = fmt::format("writing {}: {}", destination.native(), reason);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("{} after 5 attempts: {}", description, cause));
    EXPECT_EQ(warnings(retries),
              std::vector<std::string>(
                  {fmt::format("{}: {}; trying again in 0.5s", description, cause),
                   fmt::format("{}: {}; trying again in 0.5s", description, cause),
                   fmt::format("{}: {}; trying again in 1.0s", description, cause),
                   fmt::format("{}: {}; trying again in 2.0s", description, cause)}));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
    EXPECT_FALSE(std::filesystem::exists(destination));
  }
  {
    SCOPED_TRACE("room again on the next attempt");
    progress.bytes_done = kBefore;
    FailingWrites disk(ENOSPC, kMiB);
    Reader reader(origin.url(), sleeps.recorder([&] { disk.make_room(); }));

    auto fetched = fetch(reader);

    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
  }
}

// An origin that sends more than the release gives a blob would send it again, and a body without
// end would fill the disk: the answer is refused at its length when it gives one, else stopped
// before a byte past the blob's size is written, and fails at once, leaving no file.
TEST_F(ReaderBlob, ABodyLongerThanTheBlobIsStoppedAtItsSizeAndNotRetried) {
  // When the answer gives its length, 3158074 against 3158073, it can be refused before a single
  // byte is stored.
  const std::string announced = fmt::format(
      "{} after 1 attempts: /{} is announced as {} bytes, and the release asks for {} bytes",
      description, path, bytes.size() + 1, bytes.size());
  const std::string ran_on = fmt::format(
      "{} after 1 attempts: /{} came back as more than {} bytes, and the release asks for {} "
      "bytes",
      description, path, bytes.size(), bytes.size());
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  };
  std::vector<Case> cases;
  // These bodies are one byte too long, the smallest excess there can be. With a length it shows
  // in the headers; without one it shows only when the last byte arrives.
  cases.push_back({"a length one byte more", Answer::body(bytes + "!"), announced});
  cases.push_back({"one byte more and no length", Answer::unsized(bytes + "!"), ran_on});
  // Checking the size after the transfer would not do for this answer, as the transfer does not
  // end by itself.
  cases.push_back({"a body without end", Answer::endless(), ran_on});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin bad;
    bad.put(path, bytes);
    bad.script(path, {std::move(c.answer)});
    progress.bytes_done = kBefore;
    // A new watch for each case, so its maximum starts at zero and says nothing about earlier
    // cases.
    WriteWatch watch;
    Reader reader(bad.url(), sleeps.recorder());

    auto fetched = fetch(reader);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), c.error);
    EXPECT_EQ(bad.requests(path), 1);
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
    if (c.error == announced) {
      EXPECT_EQ(watch.most_written(), 0u);  // refused before the file was made
    } else {
      // The piece that runs past the end is not written at all, so less than the blob may be.
      EXPECT_LE(watch.most_written(), bytes.size());
      // Shows that the body was being written when it was stopped, so the missing file was deleted
      // and not simply never made.
      EXPECT_GT(watch.most_written(), 0u);
    }
  }
  EXPECT_TRUE(sleeps.delays().empty());
  EXPECT_TRUE(warnings(log).empty());
}

TEST_F(ReaderBlob, TheBlobsOwnSizeWithNoLengthIsAccepted) {
  // A missing length is no fault in itself. The size can be judged only at the end here, and
  // exactly the right number of bytes must pass.
  origin.script(path, {Answer::unsized(bytes)});
  Reader reader(origin.url(), sleeps.recorder());
  auto fetched = fetch(reader);
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
}

// An origin that stops sending, before its answer or part way through the body, or that only
// trickles, is given up once the stall window has passed with (almost) nothing, and asked again
// like a dropped connection. The window is cut to a second here; the launcher's is 30 s.
TEST_F(ReaderBlob, AStalledAnswerIsGivenUpAndAskedAgain) {
  const std::string slow =
      "Operation too slow. Less than 100 bytes/sec transferred the last 1 seconds";
  {
    enum class Way { before_the_answer, part_way, trickling };
    struct Case {
      std::string name;
      Way way;
      std::string cause;
    };
    for (const auto& c :
         {Case{"nothing after the request", Way::before_the_answer, slow},
          Case{"nothing after part of the body", Way::part_way, slow},
          Case{"a byte every 50 ms after part of the body", Way::trickling, slow}}) {
      SCOPED_TRACE(c.name);
      TestOrigin stalling;
      stalling.put(path, bytes);
      const auto gate = stalling.gate();  // opened only when the origin goes
      switch (c.way) {
        case Way::before_the_answer:
          stalling.script(path, {Answer::serve().held(gate)});
          break;
        case Way::part_way:
          stalling.script(path, {Answer::serve().stalling(50, gate)});
          break;
        case Way::trickling:
          stalling.script(path, {Answer::serve().trickling(50, 50ms)});
          break;
      }
      progress.bytes_done = kBefore;
      std::filesystem::remove(destination);
      std::vector<std::uint64_t> counted_at_retry;
      LogCapture retries;
      Reader reader(
          stalling.url(),
          sleeps.recorder([&] { counted_at_retry.push_back(progress.bytes_done.load()); }), 1s);

      auto fetched = fetch(reader);

      ASSERT_TRUE(fetched) << fetched.error().to_string();
      EXPECT_EQ(read_file(destination), bytes);
      EXPECT_EQ(stalling.requests(path), 2);
      // What came before the stall is kept, and the next attempt asks for the rest.
      ASSERT_EQ(counted_at_retry.size(), 1u);
      const std::uint64_t came = counted_at_retry[0] - kBefore;
      if (c.way == Way::before_the_answer) {
        EXPECT_EQ(came, 0u);
      }
      if (c.way == Way::part_way) {
        EXPECT_EQ(came, 50u);
      }
      if (c.way == Way::trickling) {
        EXPECT_GT(came, 50u);
      }
      EXPECT_EQ(stalling.ranges(path).back(), came == 0 ? "" : fmt::format("bytes={}-", came));
      EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
      EXPECT_EQ(warnings(retries), std::vector<std::string>{fmt::format(
                                       "{}: {}; trying again in 0.5s", description, c.cause)});
    }
  }
  {
    SCOPED_TRACE("stalled before any byte on every attempt");
    TestOrigin stalling;
    stalling.put(path, bytes);
    const auto gate = stalling.gate();
    stalling.script(path, std::vector<Answer>(4, Answer::serve().held(gate)));
    std::filesystem::remove(destination);
    progress.bytes_done = kBefore;
    Sleeps these;
    Reader reader(stalling.url(), these.recorder(), 1s);

    auto fetched = fetch(reader);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("{} after 4 attempts: {}", description, slow));
    EXPECT_EQ(stalling.requests(path), 4);
    EXPECT_EQ(these.delays(), delays_for(3));
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
  }
}

TEST_F(ReaderBlob, StatusesFollowTheRetryRule) {
  {
    SCOPED_TRACE("three 503s, then the blob");
    origin.script(path, {Answer::status(503), Answer::status(503), Answer::status(503)});
    Reader reader(origin.url(), sleeps.recorder());
    auto fetched = fetch(reader);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(read_file(destination), bytes);
    EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
    EXPECT_EQ(sleeps.delays(), delays_for(3));
    EXPECT_EQ(warnings(log),
              std::vector<std::string>(
                  {description + ": the server answered with status 503; trying again in 0.5s",
                   description + ": the server answered with status 503; trying again in 1.0s",
                   description + ": the server answered with status 503; trying again in 2.0s"}));
  }
  {
    SCOPED_TRACE("a missing blob fails at once");
    TestOrigin empty;
    // The block above left the finished blob here. Without removing it, the check that an error
    // status makes no file would fail for the wrong reason.
    std::filesystem::remove(destination);
    progress.bytes_done = kBefore;
    Reader reader(empty.url(), sleeps.recorder());
    auto fetched = fetch(reader);
    ASSERT_FALSE(fetched);
    // A release has named this blob, so its absence is an error, unlike the 404 of a document. It
    // is final after one request.
    EXPECT_EQ(fetched.error().to_string(),
              description + " after 1 attempts: the server answered with status 404");
    EXPECT_EQ(empty.requests(path), 1);
    EXPECT_FALSE(std::filesystem::exists(destination));  // an error status never makes the file
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
  }
  {
    SCOPED_TRACE("a redirect with nowhere to go fails at once");
    origin.script(path, {Answer::status(302)});
    Reader reader(origin.url(), sleeps.recorder());
    auto fetched = fetch(reader);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              description + " after 1 attempts: the server answered with status 302");
    EXPECT_FALSE(std::filesystem::exists(destination));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
  }
}

TEST_F(ReaderBlob, AFolderInTheWayEndsTheCall) {
  Reader reader(origin.url(), sleeps.recorder());
  {
    SCOPED_TRACE("the parent cannot be made");
    // A plain file takes the folder's name, so preparing the destination fails before the network
    // is used. The error therefore mentions no attempts, and the origin sees no request.
    hm_testing::write_file(dir / "staging", "a file where the folder goes");
    auto fetched = fetch(reader);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("creating {}: Not a directory", (dir / "staging").native()));
    EXPECT_EQ(origin.requests(path), 0);
    std::filesystem::remove(dir / "staging");
  }
  {
    SCOPED_TRACE("the destination cannot be made");
    // Now the folder can be made but the file cannot, and that shows only after the request has
    // been sent. It is a local fault that another answer would not cure, so it is not retried.
    std::filesystem::create_directories(destination);
    auto fetched = fetch(reader);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("{} after 1 attempts: creating {}: Is a directory", description,
                          destination.native()));
    EXPECT_EQ(origin.requests(path), 1);
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
  }
  EXPECT_TRUE(sleeps.delays().empty());
}

// The run may zero the counter while a download is under way; the take-back of a broken attempt
// then stops at zero instead of wrapping round.
// An origin that answers every resumption with the whole blob, on a line that breaks at the same
// place each time, never moves the blob past where it first broke: four such attempts end it.
TEST_F(ReaderBlob, StartingOverToBreakAtTheSamePlaceIsNoProgress) {
  std::vector<Answer> answers;
  answers.push_back(Answer::cut_after(kMiB));
  for (int i = 0; i < 8; ++i) answers.push_back(Answer::whole().broken_after(kMiB));
  origin.script(path, std::move(answers));
  Reader reader(origin.url(), sleeps.recorder());

  auto fetched = fetch(reader);

  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().to_string(),
            fmt::format("{} after 5 attempts: transfer closed with {} bytes remaining to read",
                        description, bytes.size() - kMiB));
  EXPECT_EQ(origin.requests(path), 5);
  EXPECT_EQ(sleeps.delays(),
            (std::vector<std::chrono::milliseconds>{500ms, 500ms, 1000ms, 2000ms}));
  EXPECT_EQ(progress.bytes_done.load(), kBefore);
  EXPECT_FALSE(std::filesystem::exists(destination));
}

// The bytes a call counted are taken back when the blob starts over (here a resumption answered
// with the whole blob), and a counter reset meanwhile is left at zero, not wrapped.
TEST_F(ReaderBlob, ATakeBackAfterTheCounterWasResetStopsAtZero) {
  const auto gate = origin.gate();
  std::vector<Answer> answers;
  answers.push_back(Answer::cut_after(3 * kMiB).stalling(2 * kMiB, gate));
  answers.push_back(Answer::whole());
  origin.script(path, std::move(answers));
  Reader reader(origin.url(), sleeps.recorder());
  std::jthread resetter([&] {
    while (progress.bytes_done.load() < kBefore + 2 * kMiB) std::this_thread::sleep_for(1ms);
    progress.bytes_done = 0;
    gate->open();  // only now does the attempt break
  });

  auto fetched = fetch(reader);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(progress.bytes_done.load(), bytes.size());
}

// ---- ranges -----------------------------------------------------------------------------------

// A blob's bytes as a part file holds them while it is assembled: '?' where nothing came yet.
// Fails the write that would put a byte at `fail_at` once, as a disk that fills and empties.
class BufferSink : public RangeSink {
 public:
  explicit BufferSink(std::size_t size) : bytes(size, '?') {}

  hm_core::Result<void> write(std::uint64_t offset, std::string_view piece) override {
    if (fail_at && offset <= *fail_at && *fail_at < offset + piece.size()) {
      fail_at.reset();
      return hm_core::fail("writing the part: No space left on device");
    }
    EXPECT_LE(offset + piece.size(), bytes.size());
    bytes.replace(offset, piece.size(), piece);
    return {};
  }

  std::string bytes;
  std::optional<std::uint64_t> fail_at;
};

class ReaderRange : public ReaderBlob {
 protected:
  // Crosses a 1 MiB boundary of the blob, and begins and ends inside pieces.
  const std::uint64_t first = kMiB - 1000;
  const std::uint64_t length = kMiB + 5000;
  const std::string header = fmt::format("bytes={}-{}", first, first + length - 1);
  BufferSink sink{bytes.size()};

  hm_core::Result<RangeAnswer> fetch_range(const Reader& reader, std::uint64_t at,
                                           std::uint64_t count) {
    return reader.fetch_range(digest, bytes.size(), at, count, sink, progress);
  }
  // The sink as it is after the bytes [at, at + count) of the blob came and nothing else.
  std::string only(std::uint64_t at, std::uint64_t count) const {
    std::string expected(bytes.size(), '?');
    expected.replace(at, count, bytes, at, count);
    return expected;
  }
  std::string range_description() const {
    return fmt::format("GET /{} (bytes {}-{})", path, first, first + length - 1);
  }
};

TEST_F(ReaderRange, TheBytesAskedForGoToTheSinkAtTheirOffsets) {
  struct Case {
    std::string name;
    std::uint64_t at, count;
  };
  const std::vector<Case> cases = {
      {"across a mebibyte", first, length},
      {"the first byte", 0, 1},
      {"the last bytes", bytes.size() - 70'000, 70'000},
  };
  Reader reader(origin.url(), sleeps.recorder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink = BufferSink(bytes.size());
    progress.bytes_done = kBefore;
    const int before = origin.requests(path);

    auto fetched = fetch_range(reader, c.at, c.count);

    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(*fetched, RangeAnswer::range);
    EXPECT_EQ(sink.bytes, only(c.at, c.count));
    EXPECT_EQ(progress.bytes_done.load(), kBefore + c.count);
    EXPECT_EQ(origin.requests(path), before + 1);
    EXPECT_EQ(origin.ranges(path).back(), fmt::format("bytes={}-{}", c.at, c.at + c.count - 1));
  }
  // Nothing to ask for asks nothing; bytes the blob does not have are never asked for.
  const int asked = origin.requests(path);
  EXPECT_EQ(*fetch_range(reader, 10, 0), RangeAnswer::range);
  auto outside = fetch_range(reader, bytes.size() - 10, 11);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().to_string(),
            fmt::format("bytes {}-{} lie outside /{}, which the release gives {} bytes",
                        bytes.size() - 10, bytes.size(), path, bytes.size()));
  EXPECT_EQ(origin.requests(path), asked);
  EXPECT_TRUE(warnings(log).empty());
}

// An origin that does not serve ranges answers with the whole blob: kept, not thrown away, once
// it is checked to be the blob.
TEST_F(ReaderRange, AWholeAnswerIsKeptAsTheBlobOnceItIsChecked) {
  origin.script(path, {Answer::whole()});
  Reader reader(origin.url(), sleeps.recorder());

  auto fetched = fetch_range(reader, first, length);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(*fetched, RangeAnswer::whole);
  EXPECT_EQ(sink.bytes, bytes);
  EXPECT_EQ(progress.bytes_done.load(), kBefore + bytes.size());
  EXPECT_EQ(origin.ranges(path), std::vector<std::string>{header});

  // A whole answer that is not the blob is refused at once, its bytes taken back.
  std::string other = bytes;
  other[5] ^= 1;
  origin.script(path, {Answer::body(other)});
  progress.bytes_done = kBefore;
  auto refused = fetch_range(reader, first, length);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("{} after 1 attempts: /{} came back as {} bytes hashing to {}, and the "
                        "release asks for {} bytes hashing to {}",
                        range_description(), path, other.size(), Digest::of_bytes(other),
                        bytes.size(), digest));
  EXPECT_EQ(progress.bytes_done.load(), kBefore);
  EXPECT_TRUE(sleeps.delays().empty());
}

// Whatever is not the bytes asked for fails at once, so the caller fetches the blob whole.
TEST_F(ReaderRange, AnAnswerForOtherBytesFailsAtOnceAndTakesItsBytesBack) {
  const std::uint64_t last = first + length - 1;
  const std::string right = fmt::format("bytes {}-{}/{}", first, last, bytes.size());
  const std::string asked =
      fmt::format("/{} was asked for bytes {}-{} of {}", path, first, last, bytes.size());
  struct Case {
    std::string name;
    Answer answer;
    std::string cause;
  };
  std::vector<Case> cases;
  const auto add = [&](std::string name, Answer answer, std::string cause) {
    cases.push_back({std::move(name), std::move(answer), std::move(cause)});
  };
  add("other bytes",
      Answer::partial(fmt::format("bytes 0-{}/{}", length - 1, bytes.size()),
                      bytes.substr(0, length)),
      fmt::format("{} and answered with \"bytes 0-{}/{}\"", asked, length - 1, bytes.size()));
  add("another total",
      Answer::partial(fmt::format("bytes {}-{}/{}", first, last, bytes.size() + 1),
                      bytes.substr(first, length)),
      fmt::format("{} and answered with \"bytes {}-{}/{}\"", asked, first, last, bytes.size() + 1));
  add("no Content-Range", Answer::partial("", bytes.substr(first, length)),
      asked + " and answered 206 without a Content-Range");
  add("a short body", Answer::partial(right, bytes.substr(first, length - 1)),
      fmt::format("/{} ended after {} of the {} bytes asked for (bytes {}-{})", path, length - 1,
                  length, first, last));
  add("a long body", Answer::partial(right, bytes.substr(first, length + 1)),
      fmt::format("/{} came back as more than the {} bytes asked for (bytes {}-{})", path, length,
                  first, last));
  add("a whole answer longer than the blob", Answer::body(bytes + "x"),
      fmt::format("/{} is announced as {} bytes, and the release asks for {} bytes", path,
                  bytes.size() + 1, bytes.size()));
  Reader reader(origin.url(), sleeps.recorder());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    origin.script(path, {std::move(c.answer)});
    progress.bytes_done = kBefore;
    const int before = origin.requests(path);

    auto fetched = fetch_range(reader, first, length);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(),
              fmt::format("{} after 1 attempts: {}", range_description(), c.cause));
    EXPECT_EQ(progress.bytes_done.load(), kBefore);
    EXPECT_EQ(origin.requests(path), before + 1);
  }
  EXPECT_TRUE(sleeps.delays().empty());
}

// A break part way asks for the bytes not yet come, and counts none twice; a whole answer broken
// part way goes on as the whole blob from where it broke.
TEST_F(ReaderRange, ABreakPartWayAsksForTheRestOnly) {
  const std::uint64_t last = first + length - 1;
  const std::uint64_t cut = kMiB / 2 + 77;
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;
    RangeAnswer answer;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    std::vector<Answer> answers;
    answers.push_back(Answer::cut_after(cut));
    answers.push_back(Answer::reset_after(cut));
    cases.push_back({"a range, closed and then reset",
                     std::move(answers),
                     {header, fmt::format("bytes={}-{}", first + cut, last),
                      fmt::format("bytes={}-{}", first + 2 * cut, last)},
                     RangeAnswer::range,
                     only(first, length)});
  }
  {
    std::vector<Answer> answers;
    answers.push_back(Answer::whole().broken_after(2 * kMiB + 3));
    cases.push_back({"a whole answer",
                     std::move(answers),
                     {header, fmt::format("bytes={}-", 2 * kMiB + 3)},
                     RangeAnswer::whole,
                     bytes});
  }
  {
    std::vector<Answer> answers;
    answers.push_back(Answer::cut_after(cut));
    answers.push_back(Answer::whole());
    cases.push_back({"a range, then a whole answer",
                     std::move(answers),
                     {header, fmt::format("bytes={}-{}", first + cut, last)},
                     RangeAnswer::whole,
                     bytes});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestOrigin broken;
    broken.put(path, bytes);
    broken.script(path, std::move(c.answers));
    sink = BufferSink(bytes.size());
    progress.bytes_done = kBefore;
    Reader reader(broken.url(), sleeps.recorder());

    auto fetched = fetch_range(reader, first, length);

    ASSERT_TRUE(fetched) << fetched.error().to_string();
    EXPECT_EQ(*fetched, c.answer);
    EXPECT_EQ(broken.ranges(path), c.ranges);
    EXPECT_TRUE(sink.bytes == c.expected);
    EXPECT_EQ(progress.bytes_done.load(),
              kBefore + (c.answer == RangeAnswer::whole ? bytes.size() : length));
  }
}

// A write that fails is tried again for the bytes it did not write.
TEST_F(ReaderRange, AFailedWriteIsTriedAgainFromTheByteItDidNotWrite) {
  sink.fail_at = first + kMiB / 2;
  Reader reader(origin.url(), sleeps.recorder());

  auto fetched = fetch_range(reader, first, length);

  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_EQ(sink.bytes, only(first, length));
  EXPECT_EQ(progress.bytes_done.load(), kBefore + length);
  const auto ranges = origin.ranges(path);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], header);
  // From the piece that failed on, which lies after the range's start.
  EXPECT_NE(ranges[1], header);
  EXPECT_TRUE(ranges[1].ends_with(fmt::format("-{}", first + length - 1))) << ranges[1];
  EXPECT_THAT(warnings(log), ElementsAre(range_description() +
                                         ": writing the part: No space left on device; trying "
                                         "again in 0.5s"));
}

// Downloads every content on `count` threads sharing `reader`, the i-th to dir/i, until the object
// goes (or `join` is called); `failures` counts the blobs that could not be fetched.
struct FetchOnThreads {
  // Hands out the contents: each increment gives a different index, so no blob is fetched twice
  // and no two threads write the same file.
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  // Declared last and so destroyed first. A jthread joins when it is destroyed, which means the
  // two counters above still exist while the threads finish.
  std::vector<std::jthread> threads;

  FetchOnThreads(int count, const Reader& reader, const std::vector<std::string>& contents,
                 const std::filesystem::path& dir, Progress& progress) {
    for (int t = 0; t < count; ++t) {
      // The reader, the contents and the progress are held by reference and must outlive this
      // object, while the folder's path is copied. The threads also keep a pointer to the object
      // itself, so it must stay where it was built.
      threads.emplace_back([this, &reader, &contents, dir, &progress] {
        // Takes an index and tests it in one step. Each thread stops at its first index past the
        // end: with 12 contents and 6 threads, next finishes at 18.
        for (std::size_t i; (i = next++) < contents.size();) {
          auto fetched = reader.fetch_blob_reporting(
              Digest::of_bytes(contents[i]), dir / std::to_string(i), contents[i].size(), progress);
          if (!fetched) ++failures;
        }
      });
    }
  }
  int join() {
    // Destroying the threads joins them, so the count read afterwards is final. The destructor
    // later finds an empty list.
    threads.clear();
    return failures.load();
  }
};

TEST(ReaderBlobs, SixThreadsShareOneReader) {
  TestOrigin origin;
  TempDir dir;
  std::vector<std::string> contents;
  for (std::uint32_t i = 0; i < 12; ++i) {
    contents.push_back(hm_testing::varied_bytes(i * 300'000 + 1, i + 1));
    const std::string path = blob_path(Digest::of_bytes(contents.back()));
    origin.put(path, contents.back());
    if (i % 3 == 0) origin.script(path, {Answer::cut_after(contents.back().size() / 2)});
    if (i % 3 == 1) origin.script(path, {Answer::status(503)});
  }
  Sleeps sleeps;
  Reader reader(origin.url(), sleeps.recorder());
  Progress progress;
  EXPECT_EQ(FetchOnThreads(6, reader, contents, dir.path(), progress).join(), 0);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(read_file(dir / std::to_string(i)), contents[i]) << i;
    total += contents[i].size();
  }
  EXPECT_EQ(progress.bytes_done.load(), total);
  EXPECT_EQ(sleeps.delays().size(), 8u);
}

constexpr std::string_view kRoot = "";  // the origin's root, as the origin counts it

// Connections opened ahead are the ones the downloads take: blobs asked for while they are still
// being opened wait for them rather than open more, and each one asks only for headers.
TEST(ReaderConnections, BlobsWaitForTheConnectionsBeingOpened) {
  TestOrigin origin;
  TempDir dir;
  const auto gate = origin.gate();
  // Nothing is served at the root: the 404 leaves the connection open all the same.
  origin.script(std::string(kRoot), {Answer::status(404).held(gate), Answer::status(404).held(gate),
                                     Answer::status(404).held(gate)});
  std::vector<std::string> contents;
  for (std::uint32_t i = 0; i < 6; ++i) {
    contents.push_back(hm_testing::varied_bytes(1000 + i, i + 1));
    origin.put(blob_path(Digest::of_bytes(contents.back())), contents.back());
  }
  Reader reader(origin.url());
  reader.open_connections(3);
  reader.open_connections(3);  // only the first call opens any
  ASSERT_TRUE(gate->wait_for_arrivals(3));

  Progress progress;
  FetchOnThreads fetching(3, reader, contents, dir.path(), progress);
  // Held back, the connections being opened keep the blobs waiting: none is asked for on a
  // connection of its own.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(origin.connections(), 3);
  gate->open();
  EXPECT_EQ(fetching.join(), 0);
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(read_file(dir / std::to_string(i)), contents[i]) << i;
  }
  EXPECT_EQ(origin.requests(kRoot), 3);
  EXPECT_EQ(origin.connections(), 3);
}

// A document is on the way to everything else: it never waits for connections being opened.
// Where none can be opened, a blob fails as it would have without them, under its own retries.
TEST(ReaderConnections, DocumentsDoNotWaitAndUnopenedConnectionsCostNothing) {
  {
    TestOrigin origin;
    origin.put(std::string(kDocument), "[]");
    const auto gate = origin.gate();
    origin.script(std::string(kRoot), {Answer::serve().held(gate), Answer::serve().held(gate)});
    Reader reader(origin.url());
    reader.open_connections(2);
    ASSERT_TRUE(gate->wait_for_arrivals(2));
    // Asked on another thread, so the test can limit how long it waits for the answer and can
    // still open the gate if the document is stuck.
    auto asked = std::async(std::launch::async, [&] { return reader.get_text(kDocument, 2s, 5s); });
    // Held, the connections being opened give up after 5 s: a document that waited for them
    // would take that long.
    const bool answered = asked.wait_for(3s) == std::future_status::ready;
    gate->open();  // a document that waited goes on now, and the test ends either way
    EXPECT_TRUE(answered) << "the document waited for the connections being opened";
    auto text = asked.get();
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(**text, "[]");
  }
  // An origin is started only to learn its port and is gone at the end of the block, so nothing
  // listens there when the Reader connects.
  int closed_port = 0;
  {
    TestOrigin gone;
    closed_port = gone.port();
  }
  TempDir dir;
  Sleeps sleeps;
  Reader reader("http://127.0.0.1:" + std::to_string(closed_port), sleeps.recorder());
  // Both connections fail to open, and the call reports nothing. The blob must still get its full
  // four attempts, so the failed openings are not charged to it.
  reader.open_connections(2);
  Progress progress;
  const std::string bytes = "blob";
  auto fetched =
      reader.fetch_blob_reporting(Digest::of_bytes(bytes), dir / "blob", bytes.size(), progress);
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().to_string(), ::testing::HasSubstr("after 4 attempts"));
}

}  // namespace
}  // namespace hm_update
