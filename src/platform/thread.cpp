/*
 * Copies the cut name to get a terminating NUL; pthread_setname_np rejects longer names instead of
 * shortening them.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <string>

namespace hm_platform {

void name_this_thread(std::string_view name) {
  std::string text(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), text.c_str());
}

}  // namespace hm_platform
