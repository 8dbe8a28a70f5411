/*
 * Asks the kernel about a path's permissions, counting every error as a no.
 */
#include "platform/access.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace hm_platform {

bool may_write(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

bool may_run(const std::filesystem::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace hm_platform
