#include "wire/exchange.hpp"

#include "platform/this_process.hpp"

namespace hm_wire::exchange {

bool worth_retrying(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    // A broken stream or framing in HTTP/2 or HTTP/3 is the same malformed answer as a weird
    // reply in HTTP/1; which version a server speaks does not change what another attempt gets.
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

bool worth_retrying_status(long status) { return status == 408 || status == 429 || status >= 500; }

hm_core::Error after_attempts(hm_core::Error last, std::string_view request, int attempts) {
  return std::move(last).context(fmt::format("{} after {} attempts", request, attempts));
}

namespace detail {
void wait(const Sleep& sleep, std::chrono::milliseconds delay) {
  if (sleep) {
    sleep(delay);
  } else {
    hm_platform::sleep_for(delay);
  }
}
}  // namespace detail

}  // namespace hm_wire::exchange
