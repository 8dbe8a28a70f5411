// libcurl, opened when the first request is about to be made rather than linked. Linked, it is
// loaded before main with everything it brings (two TLS libraries, LDAP, RTMP, SSH, Kerberos and
// their own), on the start's only thread; a quick start makes one small request, on a thread of
// its own that runs beside the look at the install, and the load now happens there.
// Opened by its soname (platform/shared_library.hpp), once per process; the functions are typed
// from curl's own header, so a signature cannot drift from the one called.
//
// Call sites read as the C API without its prefix: curl::lib::easy_init, curl::lib::easy_perform.
// A pointer is null until the load has succeeded; nothing calls one before that.
//
//   load   open libcurl, bind its functions and set the library up
#pragma once

#include <curl/curl.h>

#include "core/error.hpp"

// clang-format off
// X(name): curl_name in libcurl.
#define HM_CURL_FUNCTIONS(X) \
  X(easy_cleanup) X(easy_getinfo) X(easy_init) X(easy_perform) X(easy_reset) X(easy_setopt) \
  X(easy_strerror) X(global_init) X(share_cleanup) X(share_init) X(share_setopt) \
  X(slist_append) X(slist_free_all)
// clang-format on

namespace hm_wire::curl::lib {

#define HM_POINTER(name) inline decltype(&::curl_##name) name = nullptr;
HM_CURL_FUNCTIONS(HM_POINTER)
#undef HM_POINTER

// Opens libcurl on the first call, binds its functions and sets the library up
// (curl_global_init); every later call, from any thread, returns the first one's answer without
// trying again. Fails with "{soname} could not be loaded: {the loader's reason}", "{soname} has
// no {symbol}", or "libcurl could not be set up: {curl's reason}".
hm_core::Result<void> load();

}  // namespace hm_wire::curl::lib
