#include "platform/access.hpp"

#include <unistd.h>

namespace hm_platform {

bool may_write(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK) == 0; }

}  // namespace hm_platform
