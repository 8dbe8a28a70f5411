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

hm_core::Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  std::filesystem::path whole = path;
  if (!path.is_absolute()) {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) {
        return hm_core::fail(hm_core::system_error("finding the working folder", errno));
      }
      buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    whole = std::filesystem::path(buffer) / path;
  }
  whole = whole.lexically_normal();
  // "/games/i1/" and "/games/i1" are one folder; its log lines name it the one way.
  if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole;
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
