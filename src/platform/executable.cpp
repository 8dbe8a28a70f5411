#include "platform/executable.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace hm_platform {

hm_core::Result<std::filesystem::path> current_exe() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return hm_core::fail(hm_core::system_error("finding the running executable", errno));
    }
    // A result that fills the buffer may have been cut short: try again with more room.
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

hm_core::Result<std::FILE*> open_for_append(const std::filesystem::path& path) {
  // "e": close on exec, so the game started later does not hold the launcher's log open.
  std::FILE* stream = std::fopen(path.c_str(), "ae");
  if (stream == nullptr) return hm_core::fail(hm_core::system_error(errno));
  return stream;
}

bool is_terminal(std::FILE* stream) {
  if (stream == nullptr) return false;
  const int descriptor = ::fileno(stream);
  return descriptor >= 0 && ::isatty(descriptor) == 1;
}

}  // namespace hm_platform
