// Sections: addresses and settings; what S3 asks of text (percent-encoding, its XML answers, its
// times); failures and whether another attempt may pass (the retry rule itself is the wire's
// exchange); handles and their options; the agent (libcurl's shared state and the idle handles);
// one exchange (a request, the source of its body and where the answer's body goes); the public
// calls; files (one PUT, or a multipart upload).
#include "s3.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "core/log.hpp"
#include "core/quoted.hpp"
#include "platform/files.hpp"
#include "platform/this_process.hpp"
#include "wire/curl_pool.hpp"
#include "wire/digest.hpp"
#include "wire/exchange.hpp"

namespace hm_publish {
namespace {

using hm_core::Error;
using hm_wire::Digest;
using hm_wire::Sha256;
using namespace std::chrono_literals;
// libcurl's functions, opened with the pool's first handle (wire/curl_library.hpp).
namespace lib = hm_wire::curl::lib;

constexpr std::size_t kTextLimit = 33'554'432;  // 32 MiB
constexpr std::size_t kErrorBodyLimit = 65'536;
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kLowSpeed = 100;  // bytes a second, over the stall window
constexpr std::uint64_t kMinPart = 5ull << 20;
constexpr std::uint64_t kMaxSinglePut = 5ull << 30;
constexpr std::uint64_t kMaxParts = 10'000;
constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::size_t kMaxIdleHandles = 16;
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = hm_core::log::logger("hm_publish::s3");
  return logger;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses and settings

namespace {

bool is_ip_address(std::string_view name) {
  int parts = 0;
  for (std::size_t start = 0; start <= name.size(); ++parts) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.size() > 3 ||
        !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    start = end + 1;
  }
  return parts == 4;
}

// Why `bucket` is no bucket name S3 allows, or nothing when it is one.
std::optional<std::string> bucket_fault(std::string_view bucket) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (bucket.size() < 3 || bucket.size() > 63 ||
      !std::ranges::all_of(bucket, [&](char c) { return alnum(c) || c == '.' || c == '-'; }) ||
      !alnum(bucket.front()) || !alnum(bucket.back()) ||
      bucket.find("..") != std::string_view::npos) {
    return "a bucket name is 3 to 63 lowercase letters, digits, dots and hyphens, beginning and "
           "ending with a letter or digit, with no two dots together";
  }
  if (is_ip_address(bucket)) return "a bucket name may not be an IP address";
  return std::nullopt;
}

// The value of the variable `name` when it is set to something.
std::optional<std::string> variable(const char* name) {
  auto value = hm_platform::environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

hm_core::Result<S3Address> S3Address::parse(std::string_view text) {
  constexpr std::string_view kScheme = "s3://";
  if (!text.starts_with(kScheme)) {
    return hm_core::fail(
        fmt::format("{} is no object store address: it starts with s3:// and names a bucket, as in "
                    "s3://bucket/prefix",
                    hm_core::quoted(text)));
  }
  std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = std::min(rest.find('/'), rest.size());
  S3Address address;
  address.bucket = std::string(rest.substr(0, slash));
  if (address.bucket.empty()) {
    return hm_core::fail(
        fmt::format("{} is no object store address: it names no bucket", hm_core::quoted(text)));
  }
  if (auto fault = bucket_fault(address.bucket)) {
    return hm_core::fail(fmt::format("{} is no object store address: {} names no bucket, as {}",
                                     hm_core::quoted(text), hm_core::quoted(address.bucket),
                                     *fault));
  }
  std::string_view prefix = rest.substr(slash);
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (prefix.find("//") != std::string_view::npos) {
    return hm_core::fail(fmt::format(
        "{} is no object store address: its prefix has an empty folder name between two slashes",
        hm_core::quoted(text)));
  }
  address.prefix = std::string(prefix);
  return address;
}

std::string S3Address::key(std::string_view key) const {
  if (prefix.empty()) return std::string(key);
  return fmt::format("{}/{}", prefix, key);
}

std::string S3Address::to_string() const {
  if (prefix.empty()) return fmt::format("s3://{}", bucket);
  return fmt::format("s3://{}/{}", bucket, prefix);
}

hm_core::Result<S3Settings> S3Settings::from_environment(std::optional<std::string> endpoint) {
  S3Settings settings;
  const char* endpoint_source = "--endpoint";
  if (!endpoint || endpoint->empty()) {
    endpoint = variable("AWS_ENDPOINT_URL");
    endpoint_source = "AWS_ENDPOINT_URL";
  }
  if (!endpoint) {
    return hm_core::fail(
        "no object store endpoint: give --endpoint or set AWS_ENDPOINT_URL to the store's "
        "address");
  }
  settings.endpoint = std::move(*endpoint);
  std::string scheme = settings.endpoint.substr(0, settings.endpoint.find("://") + 3);
  std::ranges::transform(scheme, scheme.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string_view host = std::string_view(settings.endpoint).substr(scheme.size());
  if ((scheme != "http://" && scheme != "https://") || host.empty() || host.starts_with('/')) {
    return hm_core::fail(fmt::format("{} {} is no http or https address", endpoint_source,
                                     hm_core::quoted(settings.endpoint)));
  }
  while (settings.endpoint.ends_with('/')) settings.endpoint.pop_back();
  auto access_key = variable("AWS_ACCESS_KEY_ID");
  if (!access_key) {
    return hm_core::fail("AWS_ACCESS_KEY_ID is not set: the object store's access key is needed");
  }
  auto secret_key = variable("AWS_SECRET_ACCESS_KEY");
  if (!secret_key) {
    return hm_core::fail(
        "AWS_SECRET_ACCESS_KEY is not set: the object store's secret key is needed");
  }
  settings.access_key = std::move(*access_key);
  settings.secret_key = std::move(*secret_key);
  settings.session_token = variable("AWS_SESSION_TOKEN");
  settings.region = variable("AWS_REGION")
                        .or_else([] { return variable("AWS_DEFAULT_REGION"); })
                        .value_or("us-east-1");
  return settings;
}

// ---------------------------------------------------------------------------------------------
// What S3 asks of text

namespace {

// `text` percent-encoded as SigV4 encodes it: unreserved characters kept, and "/" too when it
// separates the folders of a key. curl signs the address as it is written, so it must be written
// the way the store will encode it before it checks the signature.
std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

// A query written in the order SigV4 sorts it (by name), since curl signs it as written.
std::string query(std::vector<std::pair<std::string_view, std::string_view>> items) {
  std::ranges::sort(items);
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += fmt::format("{}={}", name, uri_encode(value, false));
  }
  return out;
}

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, end - i - 1);
    static constexpr std::array<std::pair<std::string_view, char>, 5> kNamed{
        {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
    const auto named = std::ranges::find(kNamed, entity, &std::pair<std::string_view, char>::first);
    if (named != kNamed.end()) {
      out += named->second;
    } else if (entity.starts_with('#')) {
      const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [p, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (ec != std::errc() || p != digits.data() + digits.size() || code > 0x10FFFF) {
        out += text.substr(i, end - i + 1);
      } else if (code < 0x80) {
        out += static_cast<char>(code);
      } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      out += text.substr(i, end - i + 1);
    }
    i = end + 1;
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The raw insides of each <tag>…</tag> in `xml`, in order. S3's answers are flat enough that
// this is all the XML they need: the elements asked for never nest in themselves.
std::vector<std::string_view> xml_elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> found;
  const std::string open = fmt::format("<{}>", tag);
  const std::string close = fmt::format("</{}>", tag);
  for (std::size_t at = 0;;) {
    const std::size_t start = xml.find(open, at);
    if (start == std::string_view::npos) break;
    const std::size_t end = xml.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    found.push_back(xml.substr(start + open.size(), end - start - open.size()));
    at = end + close.size();
  }
  return found;
}

// The text of the first <tag> in `xml`, entities resolved.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  const auto elements = xml_elements(xml, tag);
  if (elements.empty()) return std::nullopt;
  return xml_unescape(elements.front());
}

// "2026-12-16T10:27:35.000Z" as seconds since 1970; 0 when it reads otherwise.
std::int64_t iso_seconds(std::string_view text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto number = [&](std::size_t at, std::size_t width, auto& out) {
    if (text.size() < at + width) return false;
    const auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + width, out);
    return ec == std::errc() && p == text.data() + at + width;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return 0;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  if (!date.ok()) return 0;
  const auto days = std::chrono::sys_days(date).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(days).count() + hour * 3600 +
         minute * 60 + second;
}

// ---------------------------------------------------------------------------------------------
// Failures and whether another attempt may pass

// A failed attempt: its error, whether another attempt may pass, and the store's answer.
struct Failure {
  Error error;
  bool retry = false;
  long status = 0;   // 0 when no answer came
  std::string code;  // the store's <Code>, when it gave one
};
template <class T>
using Attempt = std::expected<T, Failure>;

std::unexpected<Failure> final_failure(Error error) {
  return std::unexpected(Failure{std::move(error), false, 0, {}});
}

// The one place where curl's failure to exchange becomes an error.
Failure transport_failure(CURLcode code, const char* detail) {
  // curl's detail for a refused connection adds only the address (named already) and a time.
  std::string text = detail != nullptr && *detail != '\0' && code != CURLE_COULDNT_CONNECT
                         ? detail
                         : lib::easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Which of curl's failures another attempt may mend is the one rule every client of an
  // origin keeps.
  return {Error(std::move(text)), hm_wire::exchange::worth_retrying(code), 0, {}};
}

// The one place where the store's refusal becomes an error: its status, and its own code and
// words when its answer has them.
Failure answer_failure(std::string_view who, long status, std::string_view body) {
  const auto code = xml_text(body, "Code");
  const auto message = xml_text(body, "Message");
  std::string text = fmt::format("the {} answered {}", who, status);
  if (code) text += fmt::format(" {}", *code);
  if (message && !message->empty()) text += fmt::format(" ({})", *message);
  return {Error(std::move(text)), hm_wire::exchange::worth_retrying_status(status), status,
          code.value_or("")};
}

// ---------------------------------------------------------------------------------------------
// Handles and their options

// A request sent with an option missing could quietly do something else, so every option refused
// ends the attempt.
using hm_wire::curl::Options;

using hm_wire::curl::Handle;

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { lib::slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = lib::slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The agent: libcurl's shared state and the idle handles

struct S3Agent {
  hm_wire::curl::Pool pool{"hm_publish::s3", kMaxIdleHandles};
  std::mutex buckets_lock;
  std::set<std::string, std::less<>> buckets_seen;  // known to exist
};

// ---------------------------------------------------------------------------------------------
// One exchange: a request, the source of its body and where the answer's body goes

namespace {

// The bytes a request sends: text in memory, or a range of an open file read where it lies (so
// a retry reads it again from its start), hashed on the way and counted to `sent`.
struct Source {
  std::string_view memory;
  hm_platform::File* file = nullptr;
  const std::filesystem::path* path = nullptr;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  const BytesSent* sent = nullptr;

  // Of the current attempt.
  std::uint64_t done = 0;
  Sha256 sha;
  std::optional<Error> read_error;
  bool ended_early = false;

  static Source of_text(std::string_view text) {
    Source source;
    source.memory = text;
    source.length = text.size();
    return source;
  }

  void restart() {
    done = 0;
    (void)sha.finish();
    read_error.reset();
    ended_early = false;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto& source = *static_cast<Source*>(self);
    const std::size_t room = size * count;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, source.length - source.done));
    if (want == 0) return 0;
    std::size_t got = 0;
    if (source.file == nullptr) {
      std::copy_n(source.memory.data() + source.done, want, buffer);
      got = want;
    } else {
      auto read = source.file->read_at(std::span(buffer, want), source.offset + source.done);
      if (!read) {
        source.read_error = std::move(read.error());
        return CURL_READFUNC_ABORT;
      }
      got = *read;
      if (got == 0) {
        // The file is shorter than it was when it was hashed.
        source.ended_early = true;
        return CURL_READFUNC_ABORT;
      }
    }
    source.sha.update(std::string_view(buffer, got));
    source.done += got;
    if (source.sent != nullptr && *source.sent) (*source.sent)(got);
    return got;
  }

  static int on_seek(void* self, curl_off_t offset, int origin) {
    auto& source = *static_cast<Source*>(self);
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    source.restart();
    return CURL_SEEKFUNC_OK;
  }
};

enum class Into { nothing, text, hash };

struct Request {
  const char* method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  std::string payload_hash{kEmptyHash};
  std::string content_type;
  std::string cache_control;  // how long caches in front of the store may keep the object
  Source* body = nullptr;     // PUT and POST
  Into into = Into::nothing;
  std::uint64_t at_most = Store::kWhole;  // Into::hash: bytes read before it stops, less one
  hm_wire::Chunking* chunking = nullptr;  // Into::hash: cuts the bytes into chunks as well
};

// What came back from a 2xx answer.
struct Answer {
  long status = 0;
  std::string text;  // Into::text
  Sha256 sha;        // Into::hash
  std::uint64_t received = 0;
  std::string etag;
  std::int64_t modified = 0;
  std::uint64_t length = 0;  // Content-Length, for HEAD
};

struct Sink {
  CURL* curl;
  Into into;
  Answer answer;
  std::string error_body;
  bool too_large = false;
  std::uint64_t at_most = Store::kWhole;
  bool cut_short = false;  // stopped one byte past `at_most`
  hm_wire::Chunking* chunking = nullptr;

  bool success() const {
    long status = 0;
    lib::easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<Sink*>(self);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) sink.answer.etag.clear();
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::ranges::transform(name, name.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
        value.remove_prefix(1);
      }
      while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.remove_suffix(1);
      }
      if (name == "etag") sink.answer.etag = std::string(value);
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto& sink = *static_cast<Sink*>(self);
    const std::size_t n = size * count;
    const std::string_view piece(data, n);
    if (!sink.success()) {
      // An error's words, kept to what a message needs.
      const std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, sink.error_body.size());
      sink.error_body.append(piece.substr(0, room));
      return n;
    }
    if (sink.into == Into::hash && sink.answer.received + n > sink.at_most) {
      // One byte more than asked for says the object is longer; a body that never ends ends here.
      const std::size_t keep = static_cast<std::size_t>(sink.at_most + 1 - sink.answer.received);
      sink.answer.sha.update(piece.substr(0, keep));
      if (sink.chunking != nullptr) sink.chunking->update(piece.substr(0, keep));
      sink.answer.received += keep;
      sink.cut_short = true;
      return 0;
    }
    sink.answer.received += n;
    switch (sink.into) {
      case Into::nothing:
        break;
      case Into::text:
        if (sink.answer.text.size() + n > kTextLimit) {
          sink.too_large = true;
          return 0;
        }
        sink.answer.text.append(piece);
        break;
      case Into::hash:
        sink.answer.sha.update(piece);
        if (sink.chunking != nullptr) sink.chunking->update(piece);
        break;
    }
    return n;
  }
};

}  // namespace

namespace {

// Sends one attempt of `request`; a non-2xx answer is a failure with the store's code.
Attempt<Answer> exchange(S3Agent& agent, const S3Settings& settings, const S3Tuning& tuning,
                         const Request& request) {
  hm_wire::curl::Pool::Lease lease(agent.pool);
  if (!lease.handle) return final_failure(std::move(*lease.failure));
  Handle* handle = lease.handle.get();

  CURL* c = handle->curl;
  // Each request starts from curl's defaults (no option of the one before stays), keeping the
  // handle's open connection and caches.
  lib::easy_reset(c);
  const bool signed_request = !settings.access_key.empty();
  const bool https =
      settings.endpoint.starts_with("https:") || settings.endpoint.starts_with("HTTPS:");

  HeaderList headers;
  bool headers_made = true;
  if (signed_request) {
    headers_made = headers.add(fmt::format("x-amz-content-sha256: {}", request.payload_hash));
    if (settings.session_token) {
      headers_made = headers_made &&
                     headers.add(fmt::format("x-amz-security-token: {}", *settings.session_token));
    }
  }
  if (!request.content_type.empty()) {
    headers_made =
        headers_made && headers.add(fmt::format("Content-Type: {}", request.content_type));
  }
  if (!request.cache_control.empty()) {
    headers_made =
        headers_made && headers.add(fmt::format("Cache-Control: {}", request.cache_control));
  }
  if (!headers_made) return final_failure(Error("the HTTP client could not be set up"));

  Sink sink{c, request.into, {}, {}, false};
  sink.at_most = request.at_most;
  sink.chunking = request.chunking;
  Options options(c);
  agent.pool.apply(options);
  HM_SET(options, CURLOPT_USERAGENT, "hollowmere-publish/0.1.0");
  HM_SET(options, CURLOPT_NOSIGNAL, 1L);
  HM_SET(options, CURLOPT_PROTOCOLS_STR, "http,https");
  if (!signed_request) {
    // An origin at a web address may move; from https it may move to https only.
    HM_SET(options, CURLOPT_FOLLOWLOCATION, 1L);
    HM_SET(options, CURLOPT_MAXREDIRS, 10L);
    HM_SET(options, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }
  HM_SET(options, CURLOPT_BUFFERSIZE, 256L * 1024L);
  HM_SET(options, CURLOPT_ERRORBUFFER, handle->error.data());
  HM_SET(options, CURLOPT_URL, request.url.c_str());
  // A key is sent as it is written, never with its "." and ".." folders taken out: the request
  // goes to the object named, and the path signed is the path sent.
  HM_SET(options, CURLOPT_PATH_AS_IS, 1L);
  HM_SET(options, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  HM_SET(options, CURLOPT_LOW_SPEED_LIMIT, kLowSpeed);
  HM_SET(options, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(tuning.stall, 1s).count()));
  HM_SET(options, CURLOPT_HEADERFUNCTION, &Sink::on_header);
  HM_SET(options, CURLOPT_HEADERDATA, &sink);
  HM_SET(options, CURLOPT_WRITEFUNCTION, &Sink::on_body);
  HM_SET(options, CURLOPT_WRITEDATA, &sink);
  HM_SET(options, CURLOPT_HTTPHEADER, headers.list);
  if (signed_request) {
    const std::string sigv4 = fmt::format("aws:amz:{}:s3", settings.region);
    HM_SET(options, CURLOPT_AWS_SIGV4, sigv4.c_str());
    // Whole, not "name:secret": the store's access key may hold a colon.
    HM_SET(options, CURLOPT_USERNAME, settings.access_key.c_str());
    HM_SET(options, CURLOPT_PASSWORD, settings.secret_key.c_str());
  }
  const std::string_view method = request.method;
  if (method == "HEAD") {
    HM_SET(options, CURLOPT_NOBODY, 1L);
    HM_SET(options, CURLOPT_FILETIME, 1L);
  } else if (method == "DELETE") {
    HM_SET(options, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (method == "PUT" || method == "POST") {
    Source* body = request.body;
    if (body == nullptr) return final_failure(Error("a request to send has no body"));
    body->restart();
    if (method == "PUT") {
      HM_SET(options, CURLOPT_UPLOAD, 1L);
      HM_SET(options, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->length));
    } else {
      HM_SET(options, CURLOPT_POST, 1L);
      HM_SET(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->length));
    }
    HM_SET(options, CURLOPT_READFUNCTION, &Source::on_read);
    HM_SET(options, CURLOPT_READDATA, body);
    HM_SET(options, CURLOPT_SEEKFUNCTION, &Source::on_seek);
    HM_SET(options, CURLOPT_SEEKDATA, body);
  }
  if (options.failure()) return final_failure(std::move(*options.failure()));

  handle->error[0] = '\0';
  const CURLcode code = lib::easy_perform(c);
  long status = 0;
  lib::easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  if (request.body != nullptr) {
    Source& body = *request.body;
    if (body.read_error) {
      return final_failure(
          std::move(*body.read_error).context(fmt::format("reading {}", body.path->native())));
    }
    if (body.ended_early) return final_failure(Error("the source ended early"));
  }
  if (code == CURLE_WRITE_ERROR && sink.too_large) {
    return final_failure(Error(
        fmt::format("the object is larger than the {} bytes a document may have", kTextLimit)));
  }
  const std::string_view who = signed_request ? "store" : "server";
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    long redirects = 0;
    lib::easy_getinfo(c, CURLINFO_REDIRECT_COUNT, &redirects);
    const char* target = nullptr;
    if (redirects > 0 && lib::easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK &&
        target != nullptr) {
      // The launcher's own words for the same refusal.
      const std::string_view to(target);
      return final_failure(Error(
          to.starts_with("http:")
              ? fmt::format("the server redirected the request to {}, and from an https origin "
                            "only https addresses are followed",
                            to)
              : fmt::format("the server redirected the request to {}, which is no http or https "
                            "address",
                            to)));
    }
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.cut_short)) {
    // An answer that came whole before the connection broke still says why.
    if (status >= 300 && !sink.error_body.empty()) {
      return std::unexpected(answer_failure(who, status, sink.error_body));
    }
    return std::unexpected(transport_failure(code, handle->error.data()));
  }
  if (status < 200 || status >= 300) {
    return std::unexpected(answer_failure(who, status, sink.error_body));
  }
  sink.answer.status = status;
  if (method == "HEAD") {
    curl_off_t length = 0;
    if (lib::easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      sink.answer.length = static_cast<std::uint64_t>(length);
    }
    curl_off_t time = -1;
    if (lib::easy_getinfo(c, CURLINFO_FILETIME_T, &time) == CURLE_OK && time > 0) {
      sink.answer.modified = time;
    }
  }
  return std::move(sink.answer);
}

Error changed_error(const std::filesystem::path& source, const Content& content) {
  return Error(fmt::format("{} has changed since it was read as {} bytes hashing to {}",
                           source.native(), content.size, content.digest));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The public calls

S3Client::S3Client(S3Settings settings, S3Tuning tuning)
    : settings_(std::move(settings)),
      tuning_(std::move(tuning)),
      agent_(std::make_unique<S3Agent>()) {
  while (settings_.endpoint.ends_with('/')) settings_.endpoint.pop_back();
  tuning_.part_size = std::max(tuning_.part_size, kMinPart);
  tuning_.multipart_threshold = std::min(tuning_.multipart_threshold, kMaxSinglePut);
  tuning_.max_keys = std::clamp(tuning_.max_keys, 1, 1000);
}

S3Client::~S3Client() = default;

std::string S3Client::name(std::string_view bucket, std::string_view key) const {
  if (bucket.empty()) return fmt::format("{}/{}", settings_.endpoint, key);
  return fmt::format("s3://{}/{}", bucket, key);
}

namespace {

std::string object_url(const S3Settings& settings, std::string_view bucket, std::string_view key,
                       std::string_view query_text = {}) {
  std::string url = settings.endpoint;
  if (!bucket.empty()) url += fmt::format("/{}", uri_encode(bucket, false));
  url += fmt::format("/{}", uri_encode(key, true));
  if (!query_text.empty()) url += fmt::format("?{}", query_text);
  return url;
}

// One page of a listing of `bucket`, asked with `items` as its query and retried as every request
// is. An answer that is no `root` element fails as "the store's answer is no {what}".
hm_core::Result<std::string> listing_page(
    S3Agent& agent, const S3Settings& settings, const S3Tuning& tuning, std::string_view bucket,
    std::vector<std::pair<std::string_view, std::string_view>> items, std::string_view root,
    std::string_view what, const std::string& description) {
  Request request;
  request.url = fmt::format("{}/{}?{}", settings.endpoint, uri_encode(bucket, false),
                            query(std::move(items)));
  request.into = Into::text;
  auto page = hm_wire::exchange::with_retries<Answer>(
      description, tuning.sleep, *log(),
      [&]() -> Attempt<Answer> { return exchange(agent, settings, tuning, request); });
  if (!page) return std::unexpected(std::move(page.error()));
  if (page->text.find(fmt::format("<{}", root)) == std::string::npos) {
    return hm_core::fail(
        Error(fmt::format("the store's answer is no {}", what)).context(description));
  }
  return std::move(page->text);
}

}  // namespace

hm_core::Result<std::optional<StoredObject>> S3Client::head(std::string_view bucket,
                                                            std::string_view key) const {
  using Found = std::optional<StoredObject>;
  const std::string description = fmt::format("HEAD {}", name(bucket, key));
  Request request;
  request.method = "HEAD";
  request.url = object_url(settings_, bucket, key);
  // A HEAD answer has no body to say why it failed: a missing object and a missing bucket are
  // both 404, and wrong keys a bare 403. The bucket's listing says why, in words, so it is asked
  // when a 404 comes from a bucket not yet seen, or a refusal comes without a reason.
  bool ask_bucket = false;
  auto found = hm_wire::exchange::with_retries<Found>(
      description, tuning_.sleep, *log(), [&]() -> Attempt<Found> {
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (answer) return StoredObject{std::string(key), answer->length, answer->modified};
        const Failure& failure = answer.error();
        if (!bucket.empty() && failure.code.empty() && failure.status >= 400 &&
            failure.status < 500 && failure.status != 404) {
          ask_bucket = true;
        }
        if (failure.status == 404) return Found{};
        return std::unexpected(std::move(answer.error()));
      });
  if (found && !*found && !bucket.empty()) {
    std::lock_guard guard(agent_->buckets_lock);
    ask_bucket = !agent_->buckets_seen.contains(bucket);
  }
  if (!ask_bucket) return found;

  Request look;
  look.url = fmt::format("{}/{}?{}", settings_.endpoint, uri_encode(bucket, false),
                         query({{"list-type", "2"}, {"max-keys", "1"}}));
  auto looked = hm_wire::exchange::with_retries<Answer>(
      description, tuning_.sleep, *log(),
      [&]() -> Attempt<Answer> { return exchange(*agent_, settings_, tuning_, look); });
  if (!looked) return std::unexpected(std::move(looked.error()));
  std::lock_guard guard(agent_->buckets_lock);
  agent_->buckets_seen.emplace(bucket);
  return found;
}

hm_core::Result<std::optional<std::string>> S3Client::get_text(std::string_view bucket,
                                                               std::string_view key) const {
  using Text = std::optional<std::string>;
  Request request;
  request.url = object_url(settings_, bucket, key);
  request.into = Into::text;
  return hm_wire::exchange::with_retries<Text>(
      fmt::format("GET {}", name(bucket, key)), tuning_.sleep, *log(), [&]() -> Attempt<Text> {
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (answer) return Text(std::move(answer->text));
        if (answer.error().status == 404 && answer.error().code != "NoSuchBucket") return Text{};
        return std::unexpected(std::move(answer.error()));
      });
}

hm_core::Result<std::optional<Content>> S3Client::get_hash(std::string_view bucket,
                                                           std::string_view key,
                                                           std::uint64_t at_most,
                                                           hm_wire::Chunking* chunking) const {
  using Hashed = std::optional<Content>;
  Request request;
  request.url = object_url(settings_, bucket, key);
  request.into = Into::hash;
  request.at_most = std::min(at_most, Store::kWhole);
  request.chunking = chunking;
  return hm_wire::exchange::with_retries<Hashed>(
      fmt::format("GET {}", name(bucket, key)), tuning_.sleep, *log(), [&]() -> Attempt<Hashed> {
        if (chunking != nullptr) (void)chunking->finish();  // what an earlier attempt cut
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (answer) return Content{answer->sha.finish(), answer->received};
        if (answer.error().status == 404 && answer.error().code != "NoSuchBucket") {
          return Hashed{};
        }
        return std::unexpected(std::move(answer.error()));
      });
}

hm_core::Result<std::vector<StoredObject>> S3Client::list(std::string_view bucket,
                                                          std::string_view prefix) const {
  std::vector<StoredObject> objects;
  std::string token;
  const std::string max_keys = std::to_string(tuning_.max_keys);
  const std::string description = fmt::format("listing {}", name(bucket, prefix));
  for (;;) {
    std::vector<std::pair<std::string_view, std::string_view>> items{
        {"list-type", "2"}, {"max-keys", max_keys}, {"prefix", prefix}};
    if (!token.empty()) items.emplace_back("continuation-token", token);
    auto page = listing_page(*agent_, settings_, tuning_, bucket, std::move(items),
                             "ListBucketResult", "listing", description);
    if (!page) return hm_core::fail(std::move(page.error()));
    const std::string_view xml = *page;
    for (const std::string_view contents : xml_elements(xml, "Contents")) {
      StoredObject object;
      object.key = xml_text(contents, "Key").value_or("");
      const std::string size = xml_text(contents, "Size").value_or("");
      std::from_chars(size.data(), size.data() + size.size(), object.size);
      object.modified = iso_seconds(xml_text(contents, "LastModified").value_or(""));
      objects.push_back(std::move(object));
    }
    if (xml_text(xml, "IsTruncated").value_or("false") != "true") break;
    auto next = xml_text(xml, "NextContinuationToken");
    if (!next || next->empty() || *next == token) {
      return hm_core::fail(
          Error("the store says the listing goes on, and gives no token to go on from")
              .context(description));
    }
    token = std::move(*next);
  }
  std::ranges::sort(objects, {}, &StoredObject::key);
  return objects;
}

hm_core::Result<void> S3Client::put_text(std::string_view bucket, std::string_view key,
                                         std::string_view text, std::string_view content_type,
                                         std::string_view cache_control) const {
  Source body = Source::of_text(text);
  Request request;
  request.method = "PUT";
  request.url = object_url(settings_, bucket, key);
  request.payload_hash = Digest::of_bytes(text).to_string();
  request.content_type = std::string(content_type);
  request.cache_control = std::string(cache_control);
  request.body = &body;
  struct Done {};
  auto done = hm_wire::exchange::with_retries<Done>(
      fmt::format("PUT {}", name(bucket, key)), tuning_.sleep, *log(), [&]() -> Attempt<Done> {
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        return Done{};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

hm_core::Result<void> S3Client::remove(std::string_view bucket, std::string_view key) const {
  Request request;
  request.method = "DELETE";
  request.url = object_url(settings_, bucket, key);
  struct Done {};
  auto done = hm_wire::exchange::with_retries<Done>(
      fmt::format("DELETE {}", name(bucket, key)), tuning_.sleep, *log(), [&]() -> Attempt<Done> {
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (answer || answer.error().code == "NoSuchKey") return Done{};
        return std::unexpected(std::move(answer.error()));
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

hm_core::Result<std::vector<Unfinished>> S3Client::list_uploads(std::string_view bucket,
                                                                std::string_view prefix) const {
  std::vector<Unfinished> uploads;
  std::string key_marker;
  std::string id_marker;
  const std::string max_uploads = std::to_string(tuning_.max_keys);
  const std::string description =
      fmt::format("listing the unfinished uploads of {}", name(bucket, prefix));
  for (;;) {
    std::vector<std::pair<std::string_view, std::string_view>> items{
        {"uploads", ""}, {"max-uploads", max_uploads}, {"prefix", prefix}};
    if (!key_marker.empty()) {
      items.emplace_back("key-marker", key_marker);
      items.emplace_back("upload-id-marker", id_marker);
    }
    auto page = listing_page(*agent_, settings_, tuning_, bucket, std::move(items),
                             "ListMultipartUploadsResult", "listing of uploads", description);
    if (!page) return hm_core::fail(std::move(page.error()));
    const std::string_view xml = *page;
    for (const std::string_view upload : xml_elements(xml, "Upload")) {
      uploads.push_back({xml_text(upload, "Key").value_or(""),
                         xml_text(upload, "UploadId").value_or(""),
                         iso_seconds(xml_text(upload, "Initiated").value_or(""))});
    }
    if (xml_text(xml, "IsTruncated").value_or("false") != "true") break;
    auto next_key = xml_text(xml, "NextKeyMarker").value_or("");
    auto next_id = xml_text(xml, "NextUploadIdMarker").value_or("");
    if (next_key.empty() || (next_key == key_marker && next_id == id_marker)) {
      return hm_core::fail(
          Error("the store says the listing goes on, and gives no marker to go on from")
              .context(description));
    }
    key_marker = std::move(next_key);
    id_marker = std::move(next_id);
  }
  std::erase_if(uploads, [](const Unfinished& u) { return u.key.empty() || u.id.empty(); });
  std::ranges::sort(uploads, {}, &Unfinished::key);
  return uploads;
}

hm_core::Result<void> S3Client::abort_upload(std::string_view bucket, std::string_view key,
                                             std::string_view id) const {
  Request request;
  request.method = "DELETE";
  request.url = object_url(settings_, bucket, key, query({{"uploadId", id}}));
  struct Done {};
  auto done = hm_wire::exchange::with_retries<Done>(
      fmt::format("abandoning the upload of {}", name(bucket, key)), tuning_.sleep, *log(),
      [&]() -> Attempt<Done> {
        auto answer = exchange(*agent_, settings_, tuning_, request);
        if (answer || answer.error().code == "NoSuchUpload") return Done{};
        return std::unexpected(std::move(answer.error()));
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Files: one PUT, or a multipart upload
//
// Parts go up one after another, not side by side: the tool already runs eight transfers at
// once, which fill the link between them, and in order the file's whole hash is taken on the way
// with no third reading. Each part is hashed first (a reading of its own: its bytes are not held,
// so eight uploads stay within a few MiB whatever the part size) and signed with that hash, so the
// store refuses a part whose bytes changed between the hashing and the sending; the bytes sent are
// hashed again on the way. The whole is compared with the caller's `content` before the upload is
// completed, so a file that changed is never made an object.

hm_core::Result<void> S3Client::put_file(std::string_view bucket, std::string_view key,
                                         const std::filesystem::path& source,
                                         const Content& content, const BytesSent& sent,
                                         std::string_view cache_control) const {
  const std::string description = fmt::format("PUT {}", name(bucket, key));
  auto opened = hm_platform::files().open(source, hm_platform::OpenMode::read);
  if (!opened) {
    return hm_core::fail(std::move(opened.error())
                             .context(fmt::format("opening {}", source.native()))
                             .context(description));
  }
  hm_platform::File file = std::move(*opened);
  auto size = file.size();
  if (!size) {
    return hm_core::fail(std::move(size.error())
                             .context(fmt::format("reading {}", source.native()))
                             .context(description));
  }
  if (*size != content.size)
    return hm_core::fail(changed_error(source, content).context(description));

  // The store's words for a payload unlike its signed hash.
  auto refused_as_changed = [&](const Failure& failure) {
    return failure.code == "BadDigest" || failure.code == "XAmzContentSHA256Mismatch";
  };

  if (content.size <= tuning_.multipart_threshold) {
    Source body;
    body.file = &file;
    body.path = &source;
    body.length = content.size;
    body.sent = &sent;
    Request request;
    request.method = "PUT";
    request.url = object_url(settings_, bucket, key);
    request.payload_hash = content.digest.to_string();
    request.cache_control = std::string(cache_control);
    request.body = &body;
    struct Done {};
    bool changed = false;
    auto done = hm_wire::exchange::with_retries<Done>(
        description, tuning_.sleep, *log(), [&]() -> Attempt<Done> {
          auto answer = exchange(*agent_, settings_, tuning_, request);
          if (!answer) {
            if (body.ended_early || refused_as_changed(answer.error())) {
              changed = true;
              return final_failure(changed_error(source, content));
            }
            return std::unexpected(std::move(answer.error()));
          }
          // A store that did not check the signed hash took what was sent: still, say so.
          if (body.done != content.size || body.sha.finish() != content.digest) {
            changed = true;
            return final_failure(changed_error(source, content));
          }
          return Done{};
        });
    // A file that changed under the upload is the maker's to mend, whatever the attempts: said
    // as it is when the change is seen before anything is sent.
    if (changed) return hm_core::fail(changed_error(source, content).context(description));
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }

  // --- Multipart
  const std::uint64_t part_size =
      std::max(tuning_.part_size, (content.size + kMaxParts - 1) / kMaxParts);
  const std::string create_description =
      fmt::format("starting the upload of {}", name(bucket, key));
  Source nothing = Source::of_text("");
  Request create;
  create.method = "POST";
  create.body = &nothing;
  create.url = object_url(settings_, bucket, key, "uploads=");
  create.cache_control = std::string(cache_control);
  auto created = hm_wire::exchange::with_retries<Answer>(
      create_description, tuning_.sleep, *log(), [&]() -> Attempt<Answer> {
        create.into = Into::text;
        return exchange(*agent_, settings_, tuning_, create);
      });
  if (!created) return std::unexpected(std::move(created.error()));
  const auto upload_id = xml_text(created->text, "UploadId");
  if (!upload_id || upload_id->empty()) {
    return hm_core::fail(Error("the store's answer names no upload").context(create_description));
  }

  auto abort = [&] {
    auto aborted = abort_upload(bucket, key, *upload_id);
    if (!aborted) {
      log()->warn("{} (its parts stay in the bucket until it is abandoned)",
                  aborted.error().to_string());
    }
  };

  Sha256 whole;
  std::vector<char> buffer(kReadBuffer);
  std::vector<std::string> etags;
  for (std::uint64_t offset = 0, number = 1; offset < content.size; offset += part_size, ++number) {
    const std::uint64_t length = std::min(part_size, content.size - offset);
    const std::string part_description = fmt::format("PUT {} (part {})", name(bucket, key), number);

    // Hash the part as it lies on the disk now.
    Sha256 part_sha;
    for (std::uint64_t done = 0; done < length;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
      auto read = file.read_at(std::span(buffer.data(), want), offset + done);
      if (!read || *read == 0) {
        abort();
        Error error =
            read ? changed_error(source, content)
                 : std::move(read.error()).context(fmt::format("reading {}", source.native()));
        return hm_core::fail(std::move(error).context(part_description));
      }
      const std::string_view piece(buffer.data(), *read);
      part_sha.update(piece);
      whole.update(piece);
      done += *read;
    }
    const Digest part_digest = part_sha.finish();

    Source body;
    body.file = &file;
    body.path = &source;
    body.offset = offset;
    body.length = length;
    body.sent = &sent;
    Request request;
    request.method = "PUT";
    request.url =
        object_url(settings_, bucket, key,
                   query({{"partNumber", std::to_string(number)}, {"uploadId", *upload_id}}));
    request.payload_hash = part_digest.to_string();
    request.body = &body;
    bool changed = false;
    auto etag = hm_wire::exchange::with_retries<std::string>(
        part_description, tuning_.sleep, *log(), [&]() -> Attempt<std::string> {
          auto answer = exchange(*agent_, settings_, tuning_, request);
          if (!answer) {
            if (body.ended_early || refused_as_changed(answer.error())) {
              changed = true;
              return final_failure(changed_error(source, content));
            }
            return std::unexpected(std::move(answer.error()));
          }
          if (body.done != length || body.sha.finish() != part_digest) {
            changed = true;
            return final_failure(changed_error(source, content));
          }
          if (answer->etag.empty()) return final_failure(Error("the store's answer has no ETag"));
          return std::move(answer->etag);
        });
    if (!etag) {
      abort();
      if (changed) return hm_core::fail(changed_error(source, content).context(part_description));
      return std::unexpected(std::move(etag.error()));
    }
    etags.push_back(std::move(*etag));
  }
  if (whole.finish() != content.digest) {
    abort();
    return hm_core::fail(changed_error(source, content).context(description));
  }

  std::string manifest = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    manifest += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1,
                            xml_escape(etags[i]));
  }
  manifest += "</CompleteMultipartUpload>";
  Source body = Source::of_text(manifest);
  Request complete;
  complete.method = "POST";
  complete.url = object_url(settings_, bucket, key, query({{"uploadId", *upload_id}}));
  complete.payload_hash = Digest::of_bytes(manifest).to_string();
  complete.content_type = "application/xml";
  complete.body = &body;
  complete.into = Into::text;
  const std::string complete_description =
      fmt::format("completing the upload of {}", name(bucket, key));
  auto completed = hm_wire::exchange::with_retries<Answer>(
      complete_description, tuning_.sleep, *log(), [&]() -> Attempt<Answer> {
        auto answer = exchange(*agent_, settings_, tuning_, complete);
        // The store may fail a completion after it has answered 200, in the body.
        if (answer && answer->text.find("<Error>") != std::string::npos) {
          Failure failure = answer_failure("store", 200, answer->text);
          failure.retry = failure.code == "InternalError" || failure.code == "SlowDown";
          return std::unexpected(std::move(failure));
        }
        return answer;
      });
  if (!completed) {
    abort();
    return std::unexpected(std::move(completed.error()));
  }
  return {};
}

}  // namespace hm_publish
