/*
 * Sends one command per connection over the Unix socket named in SIMCAM_CONTROL. Failures before
 * the reply come back as "error ..." text, the same form the runner uses for its own refusals, so
 * callers check a single string.
 */
#include "testing/simcam/runner_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace simcam::runner {

bool UnderRunner() {
  const char* path = std::getenv("SIMCAM_CONTROL");
  return path && *path;
}

std::string Control(const std::string& command) {
  const char* path = std::getenv("SIMCAM_CONTROL");
  if (!path || !*path) return "error SIMCAM_CONTROL is not set";
  sockaddr_un addr{};
  // Equal length is refused too: the zeroed sun_path must keep a byte for its terminating NUL.
  if (std::strlen(path) >= sizeof addr.sun_path) return "error control path too long";
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, std::strlen(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "error socket";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "error cannot reach the runner";
  }
  std::string line = command + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    ::close(fd);
    return "error send";
  }
  // If the connection ends before the newline, what has arrived is returned, perhaps an empty
  // string.
  std::string reply;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
  ::close(fd);
  return reply;
}

}  // namespace simcam::runner
