// libcurl as this program's clients use it: the library opened and set up by the first handle
// asked for (wire/curl_library.hpp), the proxy and certificate settings read once from the
// environment, name look-ups and TLS sessions shared between
// threads, and idle handles kept with their connections open for the next request.
#pragma once

#include <curl/curl.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "wire/curl_library.hpp"

namespace hm_wire::curl {

// Sets options on one handle, keeping the first one refused.
class Options {
 public:
  explicit Options(CURL* curl) : curl_(curl) {}

  template <class T>
  Options& set(CURLoption option, std::string_view name, T value) {
    if (failure_) return *this;
    if (const CURLcode code = lib::easy_setopt(curl_, option, value); code != CURLE_OK) {
      failure_ = fail_setting(name, code);
    }
    return *this;
  }

  // The first option refused, as "setting {option}" over curl's reason.
  std::optional<hm_core::Error>& failure() { return failure_; }

 private:
  static hm_core::Error fail_setting(std::string_view name, CURLcode code);

  CURL* curl_;
  std::optional<hm_core::Error> failure_;
};

// Names the option in its own failure.
#define HM_SET(options, option, value) (options).set(option, #option, value)

// One easy handle: its connections stay open between requests.
struct Handle {
  CURL* curl = nullptr;
  std::array<char, CURL_ERROR_SIZE> error{};
  bool prepared = false;  // for the client's own use: whether its lasting options are set

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();
};

class Pool {
 public:
  // Reads the settings: the proxy from the first of ALL_PROXY, all_proxy, HTTPS_PROXY,
  // https_proxy, HTTP_PROXY, http_proxy that is set (not empty), the hosts in NO_PROXY and
  // no_proxy reached directly, and the authorities in SSL_CERT_FILE when it is set. A share that
  // cannot be made is a warning under `log_target`, and the pool works without it. Keeps up to
  // `keep` idle handles.
  Pool(std::string_view log_target, std::size_t keep);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle handle, or a new one with no options set. With `wait_for_opening`, while handles are
  // out opening connections (see `open`), waits for one of them rather than make a new one. Fails
  // with "the HTTP client could not be set up" when libcurl cannot be opened (with the loader's
  // reason under it) or cannot make a handle. Safe from many threads.
  hm_core::Result<std::unique_ptr<Handle>> acquire(bool wait_for_opening = false);
  // Keeps the handle for the next request, unless enough are kept already.
  void release(std::unique_ptr<Handle> handle);

  // Makes `count` new handles and has `request` send one request on each, each on a thread of its
  // own, then keeps them idle with their connections open: the requests that follow start on
  // connections already made instead of each paying a connect and a TLS handshake. A thread that
  // cannot be started, or a handle that cannot be made, is one connection fewer. Only the first
  // call opens any. Returns at once; the destructor waits for the threads. One thread at a time.
  void open(std::size_t count, std::function<void(Handle&)> request);

  // Sets the pool's settings on a handle: the share, the proxy ("" is none, and curl then reads
  // no environment itself), the hosts reached directly, the authorities.
  void apply(Options& options) const;

  // Borrows a handle for one request and gives it back after; `failure` says why there is none.
  struct Lease {
    Pool& pool;
    std::unique_ptr<Handle> handle;
    std::optional<hm_core::Error> failure;
    explicit Lease(Pool& p, bool wait_for_opening = false);
    ~Lease();
  };

 private:
  // Opens libcurl and makes the share, once, on the first thread that needs a handle; the same
  // answer for every caller after.
  hm_core::Result<void> ready();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  static constexpr std::size_t kLocks = 8;
  std::string log_target_;
  std::size_t keep_;
  std::string proxy_;
  std::string no_proxy_;
  std::string ca_file_;
  std::once_flag ready_once_;
  std::optional<hm_core::Error> unavailable_;  // why libcurl could not be opened, once tried
  CURLSH* share_ = nullptr;                    // made by ready(), before any handle
  std::array<std::mutex, kLocks> locks_;
  std::mutex idle_lock_;
  std::condition_variable idle_changed_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::size_t opening_ = 0;  // handles out opening connections, under idle_lock_
  std::vector<std::thread> openers_;
  bool opened_ = false;
};

}  // namespace hm_wire::curl
