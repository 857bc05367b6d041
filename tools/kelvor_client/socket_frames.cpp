#include "tools/kelvor_client/socket_frames.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/byte_order.h"
#include "tools/kelvor_client/transport.h"

namespace tether_kelvor::detail {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int ConnectSocket(const std::string& path, Clock::time_point deadline, bool* timedOut,
                  std::string* error) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + std::generic_category().message(errno);
      return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    const int failure = errno;
    close(fd);
    const bool notYet = failure == ENOENT || failure == ECONNREFUSED;
    if (!notYet || MillisecondsUntil(deadline) == 0) {
      *timedOut = notYet;
      *error = path + ": " + std::generic_category().message(failure);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

bool SendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool SendFrame(int fd, const std::string& message) {
  const uint32_t size = static_cast<uint32_t>(message.size());
  char length[4];
  base::EncodeFixed32(length, size);
  return SendAll(fd, length, sizeof(length)) && SendAll(fd, message.data(), message.size());
}

Result FrameReader::Read(int fd, int timeoutMs, std::string* message) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (received_.size() >= 4) {
      const uint32_t size = base::DecodeFixed32(received_.data());
      if (size > kMaxMessageBytes) return Result::kError;
      if (received_.size() - 4 >= size) {
        message->assign(received_, 4, size);
        received_.erase(0, 4 + static_cast<size_t>(size));
        return Result::kOk;
      }
    }
    const Result more = ReadMore(fd, MillisecondsUntil(deadline));
    if (more != Result::kOk) return more;
  }
}

Result FrameReader::ReadMore(int fd, int timeoutMs) {
  for (;;) {
    pollfd ready = {fd, POLLIN, 0};
    const int count = poll(&ready, 1, timeoutMs);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Result::kError;
    if (count == 0) return Result::kTimeout;
    char chunk[65536];
    const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Result::kClosed;
    if (got < 0) return Result::kError;
    received_.append(chunk, static_cast<size_t>(got));
    return Result::kOk;
  }
}

}  // namespace tether_kelvor::detail
