// Pipes, sockets and devices, as they may stand in a player's data root: none is ever to be
// opened by the launcher (opening a pipe waits for a writer). Each fails the test that makes it
// when it cannot be made; the parent folders are made first.
#pragma once

#include <filesystem>

namespace hm_testing {

// A named pipe (FIFO), mode 0600.
void make_pipe(const std::filesystem::path& at);
// A Unix-domain socket bound at `at`, closed again: the socket file stays.
void make_socket(const std::filesystem::path& at);
// A character device like /dev/null (1, 3), mode 0600. Only root may make one.
void make_device(const std::filesystem::path& at);

}  // namespace hm_testing
