/*
 * Makes a pipe, a bound socket or a character device at a path, for tests that need such an entry
 * among ordinary files. A system call that fails is recorded as a non-fatal test failure, so the
 * caller runs on and may find nothing there.
 */
#include "support/special_files.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace hm_testing {

namespace fs = std::filesystem;

void make_pipe(const fs::path& at) {
  fs::create_directories(at.parent_path());
  // An entry already at `at`, of whatever kind, makes this fail; nothing is replaced.
  if (::mkfifo(at.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make a pipe at " << at;
}

void make_socket(const fs::path& at) {
  fs::create_directories(at.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // On Linux `sun_path` has 108 bytes: 107 leave room for the closing zero, 108 are refused.
  if (at.native().size() >= sizeof(address.sun_path)) {
    ADD_FAILURE() << at << " is too long for a socket's address";
    return;
  }
  std::ranges::copy(at.native(), address.sun_path);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    ADD_FAILURE() << "cannot make a socket";
    return;
  }
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot bind a socket at " << at;
  }
  ::close(socket);
}

void make_device(const fs::path& at) {
  fs::create_directories(at.parent_path());
  if (::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    ADD_FAILURE() << "cannot make a device at " << at;
  }
}

}  // namespace hm_testing
