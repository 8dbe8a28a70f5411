/*
 * Fills function pointers from the libcurl shared library, then runs libcurl's global set-up
 * through them.
 */
#include "wire/curl_library.hpp"

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace hm_wire::curl::lib {
namespace {

using hm_platform::shared_library::bind;
using hm_platform::shared_library::LoadOnce;
using hm_platform::shared_library::Symbol;

// For global_init this pairs the symbol "curl_global_init" with the address of the pointer to
// fill.
#define HM_CURL_SYMBOL(name) Symbol{"curl_" #name, reinterpret_cast<void**>(&name)},

}  // namespace

hm_core::Result<void> load() {
  static LoadOnce once;
  return once.get([]() -> hm_core::Result<void> {
    const Symbol symbols[] = {HM_CURL_FUNCTIONS(HM_CURL_SYMBOL)};
    // Has to come first: global_init and easy_strerror below are called through the pointers bound
    // here.
    if (auto bound = bind(HM_LIBCURL_SONAME, symbols); !bound) return bound;
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return hm_core::fail(fmt::format("libcurl could not be set up: {}", easy_strerror(code)));
    }
    return {};
  });
}

}  // namespace hm_wire::curl::lib
