// One exchange with an origin, as the launcher's client and the publishing tool's object-store
// client both make it: which failures are worth another attempt, and the retry rule around an
// attempt with its back-off and its final words. Each client keeps its own texts for what went
// wrong; what follows from them is decided here once.
#pragma once

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace hm_wire::exchange {

inline constexpr int kMaxAttempts = 4;
inline constexpr std::chrono::milliseconds kFirstDelay{500};

// Whether a request that curl ended with `code` may pass on another attempt: a connection that
// could not be made or broke on the way, a host name that did not resolve, a time-out, or a
// malformed answer (in HTTP/1, HTTP/2 and HTTP/3 alike). TLS and certificates, malformed
// addresses, redirects, proxies, over-long headers and every other client error would end the
// same way again.
bool worth_retrying(CURLcode code);

// Whether an answer with the HTTP status `status` (400 or above) may pass on another attempt:
// 408, 429, and 500 and above.
bool worth_retrying_status(long status);

// Waits out the delay before a retry; empty sleeps it, through signals.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// The final error of a request: "{request} after {attempts} attempts" over the last attempt's,
// the count taking in the first.
hm_core::Error after_attempts(hm_core::Error last, std::string_view request, int attempts);

namespace detail {
void wait(const Sleep& sleep, std::chrono::milliseconds delay);
}

// Runs `attempt` until it succeeds, fails for good, or has been made kMaxAttempts times. An
// attempt returns std::expected<T, E>, E holding the attempt's `error` (hm_core::Error) and
// whether it may be `retry`'d. Before each retry it warns on `log` "{request}: {error}; trying
// again in {delay}s" and waits 0.5 s, doubling each time; the final error is `after_attempts`.
template <class T, class F>
hm_core::Result<T> with_retries(std::string_view request, const Sleep& sleep, spdlog::logger& log,
                                F&& attempt) {
  std::chrono::milliseconds delay = kFirstDelay;
  for (int made = 1;; ++made) {
    auto result = attempt();
    if (result) return std::move(*result);
    auto& failure = result.error();
    if (failure.retry && made < kMaxAttempts) {
      log.warn("{}: {}; trying again in {:.1f}s", request, failure.error.to_string(),
               std::chrono::duration<double>(delay).count());
      detail::wait(sleep, delay);
      delay *= 2;
      continue;
    }
    return std::unexpected(after_attempts(std::move(failure.error), request, made));
  }
}

}  // namespace hm_wire::exchange
