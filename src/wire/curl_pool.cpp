#include "wire/curl_pool.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "platform/this_process.hpp"
#include "wire/curl_library.hpp"

namespace hm_wire::curl {
namespace {

// The first of `names` that is set to something, or empty.
std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = hm_platform::environment(name);
    if (value && !value->empty()) return std::move(*value);
  }
  return {};
}

}  // namespace

hm_core::Error Options::fail_setting(std::string_view name, CURLcode code) {
  return hm_core::Error(lib::easy_strerror(code)).context(fmt::format("setting {}", name));
}

Handle::~Handle() {
  if (curl != nullptr) lib::easy_cleanup(curl);
}

Pool::Pool(std::string_view log_target, std::size_t keep) : log_target_(log_target), keep_(keep) {
  // Set on every handle here, so the order of the variables is ours and not curl's.
  proxy_ = first_set(
      {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"});
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const auto value = hm_platform::environment(name);
    if (!value || value->empty()) continue;
    if (!no_proxy_.empty()) no_proxy_ += ',';
    no_proxy_ += *value;
  }
  ca_file_ = first_set({"SSL_CERT_FILE"});
}

hm_core::Result<void> Pool::ready() {
  std::call_once(ready_once_, [&] {
    if (auto loaded = lib::load(); !loaded) {
      unavailable_ = std::move(loaded.error()).context("the HTTP client could not be set up");
      return;
    }
    share_ = lib::share_init();
    if (share_ == nullptr) return;
    // Connections are not shared: curl does not support sharing its connection cache between
    // threads at once, so each pooled handle keeps its own.
    const bool set =
        lib::share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock) == CURLSHE_OK &&
        lib::share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock) == CURLSHE_OK &&
        lib::share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
        lib::share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
        lib::share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!set) {
      // Sharing only saves look-ups and handshakes; without its locks it would be unsafe.
      hm_core::log::warn(log_target_,
                         "the HTTP client shares no name look-ups or TLS sessions between "
                         "requests");
      lib::share_cleanup(share_);
      share_ = nullptr;
    }
  });
  if (unavailable_) return hm_core::fail(*unavailable_);
  return {};
}

Pool::~Pool() {
  for (auto& opener : openers_) opener.join();
  idle_.clear();  // handles first: they point at the share
  if (share_ != nullptr) lib::share_cleanup(share_);
}

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Pool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
}

void Pool::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Pool*>(self)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
}

hm_core::Result<std::unique_ptr<Handle>> Pool::acquire(bool wait_for_opening) {
  {
    std::unique_lock guard(idle_lock_);
    // A connection being opened is nearer than a new one, which would start from nothing.
    if (wait_for_opening) {
      idle_changed_.wait(guard, [&] { return !idle_.empty() || opening_ == 0; });
    }
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  if (auto set_up = ready(); !set_up) return hm_core::fail(std::move(set_up.error()));
  auto handle = std::make_unique<Handle>();
  handle->curl = lib::easy_init();
  if (handle->curl == nullptr) return hm_core::fail("the HTTP client could not be set up");
  return handle;
}

void Pool::release(std::unique_ptr<Handle> handle) {
  if (!handle) return;
  {
    std::lock_guard guard(idle_lock_);
    if (idle_.size() < keep_) idle_.push_back(std::move(handle));
  }
  idle_changed_.notify_all();
}

void Pool::open(std::size_t count, std::function<void(Handle&)> request) {
  if (std::exchange(opened_, true)) return;
  if (!ready()) return;  // the requests that follow say why
  for (std::size_t i = 0; i < count; ++i) {
    auto handle = std::make_unique<Handle>();
    handle->curl = lib::easy_init();
    if (handle->curl == nullptr) return;
    {
      std::lock_guard guard(idle_lock_);
      ++opening_;
    }
    // Counted before the thread starts, so a request asked for right after waits for it.
    const auto opened = [this](std::unique_ptr<Handle> done) {
      {
        std::lock_guard guard(idle_lock_);
        --opening_;
        if (idle_.size() < keep_) idle_.push_back(std::move(done));
      }
      idle_changed_.notify_all();
    };
    try {
      openers_.emplace_back([handle = std::move(handle), request, opened]() mutable {
        request(*handle);
        opened(std::move(handle));
      });
    } catch (const std::system_error&) {
      // The lambda and its handle are gone with the failed thread: only the count is left.
      std::lock_guard guard(idle_lock_);
      --opening_;
      idle_changed_.notify_all();
      return;
    }
  }
}

void Pool::apply(Options& options) const {
  if (share_ != nullptr) HM_SET(options, CURLOPT_SHARE, share_);
  HM_SET(options, CURLOPT_PROXY, proxy_.c_str());
  HM_SET(options, CURLOPT_NOPROXY, no_proxy_.c_str());
  if (!ca_file_.empty()) HM_SET(options, CURLOPT_CAINFO, ca_file_.c_str());
}

Pool::Lease::Lease(Pool& p, bool wait_for_opening) : pool(p) {
  auto acquired = pool.acquire(wait_for_opening);
  if (acquired) {
    handle = std::move(*acquired);
  } else {
    failure = std::move(acquired.error());
  }
}

Pool::Lease::~Lease() { pool.release(std::move(handle)); }

}  // namespace hm_wire::curl
