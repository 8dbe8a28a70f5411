// Sections: failures and the retry rule (the one place an exchange becomes an error), handles
// and their options, the agent (libcurl's shared state and the pool of idle handles), one
// request (perform, the text sink), transfers (a blob or a range of one, the attempt that goes on
// where the last broke, the retry rule that counts only attempts that brought nothing), and the
// public calls (`get_text`, `channel_pointer`, `release`, `fetch_blob_reporting`,
// `fetch_range`) with the retries around them.
#include "update/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "wire/curl_pool.hpp"
#include "wire/exchange.hpp"
#include "wire/origin_keys.hpp"

namespace hm_update {
namespace {

using hm_wire::Sha256;

using hm_core::Error;
namespace curl = hm_wire::curl;
using namespace std::chrono_literals;

constexpr std::size_t kTextLimit = 33'554'432;  // 32 MiB
constexpr std::chrono::milliseconds kBlobConnect = 15s;
// Blobs and ranges have no time-out for the whole exchange: on a slow line a big blob may take
// hours, and the low-speed cut-off ends one that has stopped moving.
constexpr std::chrono::milliseconds kNoWhole{0};
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 8;
// The least rate an attempt must keep up over the stall window. Six downloads share the player's
// link, so it sits far below any share of a link that works, however slow.
constexpr long kLowSpeed = 100;  // bytes a second
// Below libcurl's own bound on one response's headers (300 KiB), so an answer with too many
// headers is stopped here, the same way whichever libcurl reports it and however.
constexpr std::size_t kHeaderLimit = 256 * 1024;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = hm_core::log::logger("hm_update::client");
  return logger;
}

// ---------------------------------------------------------------------------------------------
// Failures and the retry rule

// A failed attempt, and whether the retry rule lets another attempt follow.
struct Failure {
  Error error;
  bool retry;
};
template <class T>
using Attempt = std::expected<T, Failure>;

std::unexpected<Failure> final_failure(Error error) {
  return std::unexpected(Failure{std::move(error), false});
}
std::unexpected<Failure> passing_failure(Error error) {
  return std::unexpected(Failure{std::move(error), true});
}

void sleep_through_signals(std::chrono::milliseconds delay) { hm_platform::sleep_for(delay); }

// The text of a string the handle reports, empty when it has none.
std::string info_text(CURL* curl, CURLINFO info) {
  char* text = nullptr;
  if (curl::lib::easy_getinfo(curl, info, &text) != CURLE_OK || text == nullptr) return {};
  return text;
}

// The one place where a failed exchange becomes an error: the status, or curl's own words, and
// whether the failure may pass on another attempt.
Failure exchange_failure(CURL* curl, CURLcode code, long status, const char* detail) {
  if (code == CURLE_HTTP_RETURNED_ERROR) {
    return {Error(fmt::format("the server answered with status {}", status)),
            hm_wire::exchange::worth_retrying_status(status)};
  }
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl::lib::easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    long redirects = 0;
    curl::lib::easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0) {
      // A redirect to an address of a kind this origin may not lead to: for an https origin, any
      // address that is not https, where anyone on the path could rewrite what comes back.
      const std::string target = info_text(curl, CURLINFO_EFFECTIVE_URL);
      if (target.starts_with("http:")) {
        return {Error(fmt::format("the server redirected the request to {}, and from an https "
                                  "origin only https addresses are followed",
                                  target)),
                false};
      }
      return {Error(fmt::format("the server redirected the request to {}, which is no http or "
                                "https address",
                                target)),
              false};
    }
    // A server was reached and answered with a status line that is no HTTP (libcurl takes it
    // for HTTP/0.9, or a version or code it does not know): a malformed answer, which another
    // attempt may not get.
    if (!info_text(curl, CURLINFO_PRIMARY_IP).empty()) return {Error(std::move(text)), true};
  }
  // Which of curl's failures another attempt may mend is the one rule every client of an
  // origin keeps.
  return {Error(std::move(text)), hm_wire::exchange::worth_retrying(code)};
}

// ---------------------------------------------------------------------------------------------
// Handles and their options

// A request sent with an option missing could quietly do something else (follow a redirect to
// plain http above all), so every option refused ends the attempt.
using curl::Options;

// One response's headers, counted so that too many of them end the exchange as final.
struct HeaderBudget {
  std::size_t used = 0;
  bool exceeded = false;

  // False once the headers of the response this line belongs to pass the limit.
  bool take(std::string_view line) {
    if (line.starts_with("HTTP/")) used = 0;  // the status line of the next response
    used += line.size();
    exceeded = exceeded || used > kHeaderLimit;
    return !exceeded;
  }

  static Failure failure() {
    return {Error(fmt::format("the response headers are larger than the {} bytes an answer may "
                              "have",
                              kHeaderLimit)),
            false};
  }
};

using curl::Handle;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The agent: libcurl's shared state and the idle handles

struct Reader::Agent {
  explicit Agent(std::string_view origin) {
    // From an https origin, redirects are followed to https only: anyone on the path of a plain
    // http answer could rewrite a pointer or a manifest, and so choose what gets installed.
    const auto scheme = origin.substr(0, std::min<std::size_t>(origin.size(), 8));
    https_only = scheme.size() == 8 &&
                 std::equal(scheme.begin(), scheme.end(), "https://", [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
                 });
  }

  // A handle of the pool, its lasting options set the first time it is lent. Fails when curl
  // cannot make a handle, or refuses one of the settings ("setting {option}").
  struct Lease {
    curl::Pool::Lease lease;
    Handle* handle = nullptr;
    std::optional<Error> failure;
    // A blob waits for a connection being opened for the downloads; a document goes at once.
    explicit Lease(Agent& agent, bool wait_for_opening = false)
        : lease(agent.pool, wait_for_opening) {
      if (!lease.handle) {
        failure = std::move(lease.failure);
        return;
      }
      if (!lease.handle->prepared) {
        Options options(lease.handle->curl);
        agent.prepare(options, *lease.handle);
        if (options.failure()) {
          failure = std::move(*options.failure());
          return;
        }
        lease.handle->prepared = true;
      }
      handle = lease.handle.get();
    }
  };

  void prepare(Options& options, Handle& handle) const {
    pool.apply(options);
    HM_SET(options, CURLOPT_USERAGENT, "hollowmere-launcher/0.1.0");
    HM_SET(options, CURLOPT_NOSIGNAL, 1L);
    HM_SET(options, CURLOPT_FAILONERROR, 1L);
    HM_SET(options, CURLOPT_FOLLOWLOCATION, 1L);
    HM_SET(options, CURLOPT_MAXREDIRS, kMaxRedirects);
    HM_SET(options, CURLOPT_PROTOCOLS_STR, "http,https");
    HM_SET(options, CURLOPT_REDIR_PROTOCOLS_STR, https_only ? "https" : "http,https");
    HM_SET(options, CURLOPT_BUFFERSIZE, 256L * 1024L);
    HM_SET(options, CURLOPT_ERRORBUFFER, handle.error.data());
  }

  bool https_only = false;
  curl::Pool pool{"hm_update::client", kMaxIdleHandles};
};

// ---------------------------------------------------------------------------------------------
// One request: sending it, and the sinks its body goes to

namespace {

// Sets what every request of one attempt sets, sends it and returns curl's verdict; an option
// curl refuses is an error instead, and nothing is sent. `range` is the bytes asked for ("a-b"),
// empty for the whole body.
hm_core::Result<CURLcode> perform(Handle& handle, const std::string& url,
                                  std::chrono::milliseconds connect,
                                  std::chrono::milliseconds whole, std::chrono::seconds stall,
                                  curl_write_callback on_body, void* body_data,
                                  curl_write_callback on_header, void* header_data, long& status,
                                  const std::string& range = {}) {
  CURL* c = handle.curl;
  Options options(c);
  HM_SET(options, CURLOPT_URL, url.c_str());
  // Set on every request, since the handles are shared: a range left from the last would cut
  // the next one's body.
  HM_SET(options, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  HM_SET(options, CURLOPT_HTTPGET, 1L);
  HM_SET(options, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  HM_SET(options, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  HM_SET(options, CURLOPT_LOW_SPEED_LIMIT, kLowSpeed);
  HM_SET(options, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  HM_SET(options, CURLOPT_WRITEFUNCTION, on_body);
  HM_SET(options, CURLOPT_WRITEDATA, body_data);
  HM_SET(options, CURLOPT_HEADERFUNCTION, on_header);
  HM_SET(options, CURLOPT_HEADERDATA, header_data);
  if (options.failure()) return hm_core::fail(std::move(*options.failure()));
  handle.error[0] = '\0';
  const CURLcode code = curl::lib::easy_perform(c);
  status = 0;
  curl::lib::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return code;
}

// The body of a text document, refused past the limit.
struct TextSink {
  std::string body;
  bool too_large = false;
  HeaderBudget headers;

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<TextSink*>(self);
    const std::size_t n = size * count;
    return sink.headers.take(std::string_view(data, n)) ? n : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<TextSink*>(self);
    const std::size_t n = size * count;
    if (sink.body.size() + n > kTextLimit) {
      sink.too_large = true;
      return 0;  // curl stops the transfer
    }
    sink.body.append(data, n);
    return n;
  }
};

bool is_success(CURL* curl) {
  long status = 0;
  curl::lib::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status < 300;
}

// An exchange that ended without an error but also without a 2xx answer (a redirect with no
// place to go, an informational status): another attempt would get the same.
Failure unexpected_status(long status) {
  return {Error(fmt::format("the server answered with status {}", status)), false};
}

// The value of the header `line`, trimmed, when it is a `name` header (`name` in lower case,
// with its colon).
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() < name.size() ||
      !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  line.remove_prefix(name.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
    line.remove_suffix(1);
  }
  return line;
}

// The value of a Content-Length header line, when `line` is one and holds a plain number.
std::optional<std::uint64_t> content_length(std::string_view line) {
  const auto text = header_value(line, "content-length:");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// The value of a Content-Range header line, trimmed, when `line` is one.
std::optional<std::string> content_range(std::string_view line) {
  const auto text = header_value(line, "content-range:");
  if (!text) return std::nullopt;
  return std::string(*text);
}

// ---------------------------------------------------------------------------------------------
// Transfers: the bytes of a blob, or of a range of one, over as many attempts as they take

// Where a transfer's bytes go. `begin` comes with the headers of every answer that brings bytes,
// `from_zero` when they are the whole blob from its first byte (a file is cut back then).
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual hm_core::Result<void> begin(bool from_zero) = 0;
  virtual hm_core::Result<void> write(std::uint64_t offset, std::string_view bytes) = 0;
};

// What a transfer asked for and how far it has come, carried from one attempt to the next.
struct Transfer {
  Transfer(std::string path, std::uint64_t blob_size, std::uint64_t offset, std::uint64_t count,
           bool all, Progress& p)
      : blob_path(std::move(path)),
        size(blob_size),
        first(offset),
        length(count),
        whole(all),
        progress(p) {}

  std::string blob_path;
  std::uint64_t size;          // the blob's, as the release gives it
  std::uint64_t first;         // the range asked for
  std::uint64_t length;        //
  bool whole;                  // what comes is the whole blob: asked for so, or sent so
  std::uint64_t received = 0;  // bytes of what comes written so far, from its start
  Sha256 sha;                  // of them, when they are the whole blob
  std::uint64_t counted = 0;   // bytes added to progress.bytes_done
  // The most bytes of what comes ever written: an attempt moves the transfer on only past it, so
  // an origin that answers every resumption with the whole blob, on a line that breaks at the
  // same place, is given up rather than asked for ever.
  std::uint64_t furthest = 0;
  Progress& progress;

  std::uint64_t start() const { return whole ? 0 : first; }
  std::uint64_t wanted() const { return whole ? size : length; }
  std::uint64_t next() const { return start() + received; }
  std::uint64_t last() const { return start() + wanted() - 1; }
  // The bytes the next attempt asks for ("a-b", or "a-" for the rest of the whole blob); empty
  // for the whole blob from its start.
  std::string range() const {
    if (whole) return received == 0 ? std::string() : fmt::format("{}-", next());
    return fmt::format("{}-{}", next(), last());
  }
  void count(std::uint64_t bytes) {
    progress.bytes_done.fetch_add(bytes, std::memory_order_relaxed);
    counted += bytes;
  }
  void take_back() {
    progress.take_back_bytes(counted);
    counted = 0;
  }
  // The whole blob, from its first byte again: what came before is not built on.
  void start_over_whole() {
    take_back();
    if (!whole) furthest = 0;  // from here on, bytes of the whole blob are counted
    whole = true;
    received = 0;
    sha = Sha256();
  }
};

// One attempt of a transfer: the answer's headers judged, its body passed on at its offsets.
struct TransferSink {
  Transfer& t;
  Receiver& to;
  CURL* curl;
  HeaderBudget headers;
  std::optional<std::uint64_t> length;     // the answer's Content-Length
  std::optional<std::string> range;        // the answer's Content-Range
  bool began = false;                      // a 2xx answer taken: its body is the bytes
  std::optional<Failure> refused;          // an answer that is not the bytes asked for
  std::optional<std::uint64_t> announced;  // a Content-Length past the blob: refused
  bool overran = false;                    // the body ran past what was asked: stopped there
  std::optional<Error> write_error;        // the receiver's, retried
  std::optional<Error> begin_error;        // the receiver's, when it cannot take the bytes at all

  TransferSink(Transfer& transfer, Receiver& receiver, CURL* c)
      : t(transfer), to(receiver), curl(c) {}

  // The headers of a 2xx answer have ended: whether its body is what was asked for.
  bool take_answer() {
    long status = 0;
    curl::lib::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    bool from_zero = false;
    if (status == 206) {
      const std::uint64_t left = t.wanted() - t.received;
      const std::string asked =
          left == 0 ? std::string() : fmt::format("bytes {}-{}/{}", t.next(), t.last(), t.size);
      if (!range || *range != asked || (length && *length != left)) {
        Error error(other_bytes());
        if (!t.whole) {
          refused = Failure{std::move(error), false};
        } else {
          // A blob resumed with a range the origin got wrong: asked for whole, from its start.
          t.start_over_whole();
          refused = Failure{std::move(error), true};
        }
        return false;
      }
    } else {
      // Any other success is the whole blob, from its first byte, in place of what was asked.
      if (length && *length > t.size) {
        announced = length;
        return false;
      }
      if (!t.whole || t.received > 0) t.start_over_whole();
      from_zero = true;
    }
    if (auto begun = to.begin(from_zero); !begun) {
      begin_error = std::move(begun.error());
      return false;
    }
    began = true;
    return true;
  }

  std::string other_bytes() const {
    const std::uint64_t left = t.wanted() - t.received;
    const std::string asked =
        left == 0 ? fmt::format("/{} was asked for its {} bytes", t.blob_path, t.size)
                  : fmt::format("/{} was asked for bytes {}-{} of {}", t.blob_path, t.next(),
                                t.last(), t.size);
    if (!range) return asked + " and answered 206 without a Content-Range";
    if (length && *length != left) {
      return fmt::format("{} and answered {} bytes as {}", asked, *length, hm_core::quoted(*range));
    }
    return fmt::format("{} and answered with {}", asked, hm_core::quoted(*range));
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<TransferSink*>(self);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (!sink.headers.take(line)) return 0;
    if (line.starts_with("HTTP/")) {  // the next response's own headers
      sink.length.reset();
      sink.range.reset();
    }
    if (auto value = content_length(line)) sink.length = value;
    if (auto value = content_range(line)) sink.range = std::move(value);
    if ((line == "\r\n" || line == "\n") && !sink.began && is_success(sink.curl)) {
      return sink.take_answer() ? n : 0;
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<TransferSink*>(self);
    const std::size_t n = size * count;
    // The body of an answer that is not the bytes (a redirect without a place to go) is passed
    // over; the attempt fails on its status.
    if (!sink.began) return is_success(sink.curl) ? 0 : n;
    Transfer& t = sink.t;
    if (n > t.wanted() - t.received) {
      // Not one byte past what was asked reaches the receiver.
      sink.overran = true;
      return 0;
    }
    const std::string_view piece(data, n);
    if (auto wrote = sink.to.write(t.next(), piece); !wrote) {
      sink.write_error = std::move(wrote.error());
      return 0;
    }
    if (t.whole) t.sha.update(piece);
    t.received += n;
    t.count(n);
    return n;
  }
};

// The end of an attempt that brought every byte it had left: the range is whole, or the whole
// blob is the one asked for.
Attempt<RangeAnswer> finish(Transfer& t, const Digest& digest) {
  if (!t.whole) {
    if (t.received == t.length) return RangeAnswer::range;
    return final_failure(
        Error(fmt::format("/{} ended after {} of the {} bytes asked for (bytes {}-{})", t.blob_path,
                          t.received, t.length, t.first, t.first + t.length - 1)));
  }
  const Digest came = t.sha.finish();
  if (t.received == t.size && came == digest) return RangeAnswer::whole;
  return final_failure(Error(fmt::format(
      "/{} came back as {} bytes hashing to {}, and the release asks for {} bytes hashing to {}",
      t.blob_path, t.received, came, t.size, digest)));
}

// One attempt of a transfer on `handle`: its answer, or why not and whether another attempt may
// mend it. What came stays in `t` either way, for the next attempt to go on from; `brought` is
// how far the attempt moved the transfer past where any attempt had taken it.
Attempt<RangeAnswer> attempt_transfer(Handle& handle, const std::string& url,
                                      std::chrono::seconds stall, Transfer& t, Receiver& to,
                                      const Digest& digest, std::uint64_t& brought) {
  // Every byte came on an attempt that failed after them: nothing is left to ask for.
  if (t.wanted() > 0 && t.received == t.wanted()) return finish(t, digest);
  TransferSink sink(t, to, handle.curl);
  long status = 0;
  const std::string range = t.range();
  const auto performed = perform(handle, url, kBlobConnect, kNoWhole, stall, &TransferSink::on_body,
                                 &sink, &TransferSink::on_header, &sink, status, range);
  brought = t.received > t.furthest ? t.received - t.furthest : 0;
  t.furthest = std::max(t.furthest, t.received);
  if (!performed) return final_failure(std::move(performed.error()));
  const CURLcode code = *performed;
  if (sink.begin_error) return final_failure(std::move(*sink.begin_error));
  if (sink.refused) return std::unexpected(std::move(*sink.refused));
  // An origin that sends more than the release gives the blob would send it again: the same
  // answer would come on every attempt, and an endless one would fill the disk.
  if (sink.announced) {
    return final_failure(
        Error(fmt::format("/{} is announced as {} bytes, and the release asks for {} bytes",
                          t.blob_path, *sink.announced, t.size)));
  }
  if (sink.overran) {
    if (t.whole) {
      return final_failure(Error(
          fmt::format("/{} came back as more than {} bytes, and the release asks for {} bytes",
                      t.blob_path, t.size, t.size)));
    }
    return final_failure(
        Error(fmt::format("/{} came back as more than the {} bytes asked for (bytes {}-{})",
                          t.blob_path, t.length, t.first, t.first + t.length - 1)));
  }
  if (sink.write_error) return passing_failure(std::move(*sink.write_error));
  if (sink.headers.exceeded) return std::unexpected(HeaderBudget::failure());
  if (code != CURLE_OK) {
    Failure failure = exchange_failure(handle.curl, code, status, handle.error.data());
    // The body broke off on the way: the network's failure, in curl's words, and worth another
    // attempt whatever curl calls it, as a connection reset part way is.
    if (sink.began) failure.retry = true;
    return std::unexpected(std::move(failure));
  }
  if (status < 200 || status >= 300 || !sink.began) {
    return std::unexpected(unexpected_status(status));
  }
  return finish(t, digest);
}

// The caller's sink for a range: nothing to make or cut back.
struct SinkReceiver final : Receiver {
  explicit SinkReceiver(RangeSink& s) : sink(s) {}
  hm_core::Result<void> begin(bool) override { return {}; }
  hm_core::Result<void> write(std::uint64_t offset, std::string_view bytes) override {
    return sink.write(offset, bytes);
  }
  RangeSink& sink;
};

// The part file a whole blob goes to: made (or cut to nothing) by the first answer that brings
// its bytes, cut back when the blob starts over from its first byte, written at its offsets.
struct FileReceiver final : Receiver {
  explicit FileReceiver(const std::filesystem::path& d) : destination(d) {}

  hm_core::Result<void> begin(bool from_zero) override {
    if (!file.is_open()) {
      auto opened = hm_platform::files().open(destination, hm_platform::OpenMode::create);
      if (!opened) {
        return hm_core::fail(
            std::move(opened.error()).context(fmt::format("creating {}", destination.native())));
      }
      file = std::move(*opened);
      made = true;
      return {};
    }
    if (from_zero) {
      if (auto cut = file.set_size(0); !cut) return hm_core::fail(writing(std::move(cut.error())));
    }
    return {};
  }

  hm_core::Result<void> write(std::uint64_t offset, std::string_view bytes) override {
    if (auto wrote = file.write_at(bytes, offset); !wrote) {
      return hm_core::fail(writing(std::move(wrote.error())));
    }
    return {};
  }

  Error writing(Error cause) const {
    return std::move(cause).context(fmt::format("writing {}", destination.native()));
  }

  const std::filesystem::path& destination;
  hm_platform::File file;
  bool made = false;  // by any attempt: a failed call removes it
};

// The retry rule for transfers, which go on from where an attempt broke: only attempts that
// brought nothing count, so a transfer that keeps moving through any number of breaks finishes,
// and one that brings nothing 4 times in a row fails as any request does. The final error counts
// every attempt made.
template <class T, class F>
hm_core::Result<T> with_resumption(std::string_view request, const Reader::Sleep& sleep,
                                   F&& attempt) {
  int fruitless = 0;  // attempts in a row that brought nothing
  for (int made = 1;; ++made) {
    std::uint64_t brought = 0;
    auto result = attempt(brought);
    if (result) return std::move(*result);
    auto& failure = result.error();
    fruitless = brought > 0 ? 0 : fruitless + 1;
    if (failure.retry && fruitless < hm_wire::exchange::kMaxAttempts) {
      // 0.5 s after an attempt that moved, and then as for any request: 0.5 s, 1 s, 2 s.
      const std::chrono::milliseconds delay =
          hm_wire::exchange::kFirstDelay * (1 << std::max(0, fruitless - 1));
      log()->warn("{}: {}; trying again in {:.1f}s", request, failure.error.to_string(),
                  std::chrono::duration<double>(delay).count());
      sleep(delay);
      continue;
    }
    return std::unexpected(
        hm_wire::exchange::after_attempts(std::move(failure.error), request, made));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public calls and the retries around them

Reader::Reader(std::string_view origin, Sleep sleep, std::chrono::seconds stall, Trust trust)
    : origin_(origin),
      sleep_(std::move(sleep)),
      stall_(std::max(stall, std::chrono::seconds(1))),
      trust_(std::move(trust)),
      agent_(std::make_unique<Agent>(origin)) {
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
  if (!sleep_) sleep_ = sleep_through_signals;
}

Reader::~Reader() = default;

hm_core::Result<std::optional<std::string>> Reader::get_text(
    std::string_view path, std::chrono::milliseconds connect,
    std::chrono::milliseconds whole) const {
  return get_body(path, connect, whole, true);
}

hm_core::Result<std::optional<std::string>> Reader::get_bytes(
    std::string_view path, std::chrono::milliseconds connect,
    std::chrono::milliseconds whole) const {
  return get_body(path, connect, whole, false);
}

hm_core::Result<std::optional<std::string>> Reader::get_body(std::string_view path,
                                                             std::chrono::milliseconds connect,
                                                             std::chrono::milliseconds whole,
                                                             bool text) const {
  std::string_view origin = origin_;
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  const std::string url = fmt::format("{}/{}", origin, path);
  const std::string description = fmt::format("GET /{}", path);

  using Text = std::optional<std::string>;
  return hm_wire::exchange::with_retries<Text>(description, sleep_, *log(), [&]() -> Attempt<Text> {
    Agent::Lease lease(*agent_);
    if (lease.failure) return final_failure(std::move(*lease.failure));
    TextSink sink;
    long status = 0;
    const auto performed = perform(*lease.handle, url, connect, whole, stall_, &TextSink::on_body,
                                   &sink, &TextSink::on_header, &sink, status);
    if (!performed) return final_failure(std::move(performed.error()));
    const CURLcode code = *performed;
    if (sink.headers.exceeded) return std::unexpected(HeaderBudget::failure());
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 404) return Text{};
    if (code == CURLE_WRITE_ERROR && sink.too_large) {
      return final_failure(Error(
          fmt::format("the body is larger than the {} bytes a document may have", kTextLimit)));
    }
    if (code != CURLE_OK) {
      return std::unexpected(
          exchange_failure(lease.handle->curl, code, status, lease.handle->error.data()));
    }
    if (status < 200 || status >= 300) return std::unexpected(unexpected_status(status));
    if (text && !hm_core::is_utf8(sink.body)) {
      return final_failure(Error("the body is not UTF-8 text"));
    }
    return Text(std::move(sink.body));
  });
}

hm_core::Result<Reader::Document> Reader::get_document(const std::string& path,
                                                       std::chrono::milliseconds connect,
                                                       std::chrono::milliseconds whole) const {
  Document document;
  for (int round = 1;; ++round) {
    auto text = get_text(path, connect, whole);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text || trust_.empty()) return Document{std::move(*text), std::nullopt, std::nullopt};
    // The signature is asked for right after the document, on this thread: one more short
    // request on a connection already open. (Asking for it at the same time, from a thread of
    // its own, left the AddressSanitizer build of the launcher spinning inside the sanitizer's
    // runtime now and then, in the self-update scenario.)
    const std::string signature = hm_wire::signature_key(path, Digest::of_bytes(**text));
    auto signature_text = get_text(signature, connect, whole);
    if (!signature_text) return std::unexpected(std::move(signature_text.error()));
    auto checked = trust_.check(path, "/" + path, **text, *signature_text);
    if (checked) return Document{std::move(*text), std::move(*checked), std::nullopt};
    if (checked.error().ask_again && round == 1) {
      log()->warn("{}; reading /{} and its signature once more", checked.error().error.to_string(),
                  path);
      continue;
    }
    return Document{std::nullopt, std::nullopt, std::move(checked.error().error)};
  }
}

void Reader::open_connections(std::size_t count) const {
  // The origin's root, which no document or blob is: whatever it answers, the connection stays
  // open, and a script or a count of the documents' requests never sees it.
  const std::string url = origin_ + "/";
  agent_->pool.open(count, [agent = agent_.get(), url](Handle& handle) {
    Options options(handle.curl);
    agent->prepare(options, handle);
    if (options.failure()) return;  // the request that wants the handle sets them again
    // Only the headers: the answer is not what is wanted, the connection it leaves open is. An
    // error status would close it.
    const auto discard =
        +[](char*, std::size_t size, std::size_t count, void*) { return size * count; };
    HM_SET(options, CURLOPT_FAILONERROR, 0L);
    HM_SET(options, CURLOPT_URL, url.c_str());
    HM_SET(options, CURLOPT_NOBODY, 1L);
    HM_SET(options, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
    HM_SET(options, CURLOPT_TIMEOUT_MS, 5000L);
    HM_SET(options, CURLOPT_WRITEFUNCTION, discard);
    HM_SET(options, CURLOPT_HEADERFUNCTION, discard);
    if (options.failure()) return;
    handle.error[0] = '\0';
    if (const CURLcode code = curl::lib::easy_perform(handle.curl); code != CURLE_OK) {
      log()->debug("opening a connection to {}: {}", url, curl::lib::easy_strerror(code));
    }
    // Back to what every request of the pool has; unset, the next request sets it all again.
    Options lasting(handle.curl);
    HM_SET(lasting, CURLOPT_FAILONERROR, 1L);
    handle.prepared = !lasting.failure();
  });
}

hm_core::Result<std::optional<ChannelPointer>> Reader::channel_pointer(
    Channel channel, hm_core::Platform platform) const {
  auto offered = offered_pointer(channel, platform);
  if (!offered) return std::unexpected(std::move(offered.error()));
  if (offered->refused) return std::unexpected(std::move(*offered->refused));
  return std::move(offered->pointer);
}

hm_core::Result<Offered> Reader::offered_pointer(Channel channel,
                                                 hm_core::Platform platform) const {
  const std::string path = hm_wire::pointer_key(channel, platform);
  auto document = get_document(path, 3s, 5s);
  if (!document) return std::unexpected(std::move(document.error()));
  if (document->refused) return Offered{std::nullopt, std::nullopt, std::move(document->refused)};
  if (!document->text) return Offered{};
  auto pointer = ChannelPointer::from_json(*document->text);
  if (!pointer) return hm_core::fail(std::move(pointer.error()).context("/" + path));
  if (pointer->channel != channel || pointer->platform != platform) {
    return hm_core::fail(
        fmt::format("/{} holds the {} pointer for {}, which is not what it is the key of", path,
                    to_string(pointer->channel), hm_core::to_string(pointer->platform)));
  }
  return Offered{std::move(*pointer), std::move(document->vouched), std::nullopt};
}

hm_core::Result<Release> Reader::release(hm_core::Platform platform,
                                         const hm_core::Version& version) const {
  const std::string path = hm_wire::manifest_key(platform, version);
  auto document = get_document(path, 15s, 30s);
  if (!document) return std::unexpected(std::move(document.error()));
  if (document->refused) return hm_core::fail(std::move(*document->refused));
  if (!document->text)
    return hm_core::fail(fmt::format("/{} is not there, and a channel points at it", path));
  auto release = Release::from_json(*document->text);
  if (!release) return hm_core::fail(std::move(release.error()).context("/" + path));
  if (release->platform != platform || release->version != version) {
    return hm_core::fail(
        fmt::format("/{} holds the {} release {}, which is not what it is the key of", path,
                    hm_core::to_string(release->platform), release->version.to_string()));
  }
  return std::move(*release);
}

hm_core::Result<void> Reader::fetch_blob_reporting(const Digest& digest,
                                                   const std::filesystem::path& destination,
                                                   std::uint64_t size, Progress& progress) const {
  const std::string blob_path = hm_wire::blob_key(digest);
  const std::string url = fmt::format("{}/{}", origin_, blob_path);
  const std::string description = fmt::format("GET /{}", blob_path);

  if (const auto parent = destination.parent_path(); !parent.empty()) {
    if (auto made = hm_platform::files().make_folders(parent); !made) {
      return hm_core::fail(
          std::move(made.error()).context(fmt::format("creating {}", parent.native())));
    }
  }

  struct Done {};
  Transfer transfer(blob_path, size, 0, size, true, progress);
  FileReceiver file(destination);
  auto result =
      with_resumption<Done>(description, sleep_, [&](std::uint64_t& brought) -> Attempt<Done> {
        Agent::Lease lease(*agent_, true);
        if (lease.failure) return final_failure(std::move(*lease.failure));
        auto answer = attempt_transfer(*lease.handle, url, stall_, transfer, file, digest, brought);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // A failing close means written bytes may be lost: the blob is fetched again whole.
        if (auto closed = file.file.close(); !closed) {
          transfer.start_over_whole();
          return passing_failure(file.writing(std::move(closed.error())));
        }
        return Done{};
      });
  if (result) return {};

  transfer.take_back();
  (void)file.file.close();
  // Whatever the attempts wrote is not the blob: left behind, a part file of a body that ran on
  // would keep the disk full through every later start.
  if (file.made) {
    if (auto removed = hm_platform::files().remove_file(destination); !removed) {
      log()->warn("{} holds bytes that are not /{} and could not be taken away: {}",
                  destination.native(), blob_path, removed.error().to_string());
    }
  }
  return std::unexpected(std::move(result.error()));
}

hm_core::Result<RangeAnswer> Reader::fetch_range(const Digest& digest, std::uint64_t size,
                                                 std::uint64_t offset, std::uint64_t length,
                                                 RangeSink& sink, Progress& progress) const {
  const std::string blob_path = hm_wire::blob_key(digest);
  if (offset > size || length > size - offset) {
    return hm_core::fail(
        fmt::format("bytes {}-{} lie outside /{}, which the release gives {} bytes", offset,
                    offset + length - 1, blob_path, size));
  }
  if (length == 0) return RangeAnswer::range;
  const std::string url = fmt::format("{}/{}", origin_, blob_path);
  const std::string description =
      fmt::format("GET /{} (bytes {}-{})", blob_path, offset, offset + length - 1);

  Transfer transfer(blob_path, size, offset, length, false, progress);
  SinkReceiver receiver(sink);
  auto result = with_resumption<RangeAnswer>(
      description, sleep_, [&](std::uint64_t& brought) -> Attempt<RangeAnswer> {
        Agent::Lease lease(*agent_, true);
        if (lease.failure) return final_failure(std::move(*lease.failure));
        return attempt_transfer(*lease.handle, url, stall_, transfer, receiver, digest, brought);
      });
  if (!result) transfer.take_back();
  return result;
}

}  // namespace hm_update
