/*
 * Connects Unix-domain stream sockets within a deadline and carries whole messages over them as
 * length-prefixed frames. Connecting repeats single attempts, and only errors that a service still
 * starting or busy can cause lead to another one. Sending builds the frame in memory and pushes it
 * out until the last byte is accepted. Receiving goes through FrameReader's buffer: ReadAvailable
 * appends raw bytes, Take cuts messages off the front, and Read alternates the two, with poll as
 * its wait. The buffer outlives each call, so a frame may arrive in pieces, and a reader must stay
 * with one socket until Clear.
 */
#include "tools/kelvor_client/socket_frames.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/byte_order.h"
#include "tools/kelvor_client/channel.h"

namespace tether_kelvor::detail {
namespace {

constexpr size_t kChunkBytes = 65536;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// One connect attempt: the socket, or -1 with *failure set to its errno.
int TryConnect(const sockaddr_un& addr, Clock::time_point deadline, int* failure) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *failure = errno;
    return -1;
  }
  int result = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (result != 0 && errno == EINPROGRESS) {
    pollfd ready = {fd, POLLOUT, 0};
    socklen_t size = sizeof(*failure);
    if (poll(&ready, 1, MillisecondsUntil(deadline)) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, failure, &size) == 0 && *failure == 0) {
      return fd;
    }
    // A poll that timed out leaves failure at 0, so EAGAIN stands in and the caller counts it as
    // not yet rather than as a final error.
    if (*failure == 0) *failure = EAGAIN;
  } else if (result == 0) {
    return fd;
  } else {
    *failure = errno;
  }
  close(fd);
  return -1;
}

}  // namespace

int ConnectSocketNonBlocking(const std::string& path, Clock::time_point deadline, bool* timedOut,
                             std::string* error) {
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path and its closing NUL must both fit: where sun_path has 108 bytes, 107 characters pass
  // and 108 are refused.
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    int failure = 0;
    const int fd = TryConnect(addr, deadline, &failure);
    if (fd >= 0) return fd;
    // Not listening yet, or a full listen queue: worth another try.
    const bool notYet = failure == ENOENT || failure == ECONNREFUSED || failure == EAGAIN;
    if (!notYet || MillisecondsUntil(deadline) == 0) {
      *timedOut = notYet;
      if (failure == EAGAIN) {
        *error = path + ": the service did not accept the connection in time (listen queue full)";
      } else if (notYet) {
        *error = path + ": no service is listening (" + ErrnoText(failure) + ")";
      } else {
        *error = path + ": " + ErrnoText(failure);
      }
      return -1;
    }
    // MillisecondsUntil rounds down, so the extra 1 lets the last sleep reach the deadline: with
    // 2.4 ms left it gives 2, and the sleep is 3 ms instead of 5.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min(kRetryMs, MillisecondsUntil(deadline) + 1)));
  }
}

int ConnectSocket(const std::string& path, Clock::time_point deadline, bool* timedOut,
                  std::string* error) {
  const int fd = ConnectSocketNonBlocking(path, deadline, timedOut, error);
  // Clears only O_NONBLOCK and keeps the other flags. SendAll needs this, because on a
  // non-blocking socket a full send buffer would look like a failure.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool SendAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    const ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

void AppendFrame(const std::string& message, std::string* frames) {
  char length[4];
  base::EncodeFixed32(length, static_cast<uint32_t>(message.size()));
  frames->append(length, sizeof(length));
  frames->append(message);
}

bool SendFrame(int fd, const std::string& message) {
  std::string frame;
  AppendFrame(message, &frame);
  return SendAll(fd, frame.data(), frame.size());
}

Result FrameReader::Read(int fd, int timeoutMs, std::string* message) {
  const Clock::time_point deadline = DeadlineIn(timeoutMs);
  for (;;) {
    // Buffered messages go out first, since one receive may have brought several and poll would
    // not report bytes already taken from the socket.
    if (Take(message) == Result::kOk) return Result::kOk;
    const Result more = ReadAvailable(fd);
    if (more == Result::kOk) continue;
    if (more != Result::kTimeout) return more;
    pollfd ready = {fd, POLLIN, 0};
    const int count = poll(&ready, 1, MillisecondsUntil(deadline));
    if (count < 0 && errno != EINTR) return Result::kError;
    if (count == 0) return Result::kTimeout;
  }
}

Result FrameReader::Take(std::string* message) {
  for (;;) {
    // The rest of an oversized frame must be gone before the next 4 bytes can be read as a length.
    // With 100 bytes to drop and 60 held, 60 go and the remaining 40 wait for a later call.
    if (skipping_ > 0) {
      const size_t drop = static_cast<size_t>(std::min<uint64_t>(skipping_, received_.size()));
      received_.erase(0, drop);
      skipping_ -= drop;
      if (skipping_ > 0) return Result::kTimeout;
    }
    if (received_.size() < 4) return Result::kTimeout;
    const uint32_t size = base::DecodeFixed32(received_.data());
    if (size > kMaxMessageBytes) {
      received_.erase(0, 4);
      skipping_ = size;
      ++skipped_;
      continue;
    }
    // The check for 4 bytes above keeps this subtraction from wrapping. An incomplete frame stays
    // in the buffer, length included, and is looked at afresh next time.
    if (received_.size() - 4 < size) return Result::kTimeout;
    message->assign(received_, 4, size);
    received_.erase(0, 4 + static_cast<size_t>(size));
    return Result::kOk;
  }
}

Result FrameReader::ReadAvailable(int fd) {
  char chunk[kChunkBytes];
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, which leaves the
    // waiting to Read and its deadline.
    const ssize_t got = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Result::kTimeout;
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return Result::kClosed;
    if (got < 0) return Result::kError;
    received_.append(chunk, static_cast<size_t>(got));
    return Result::kOk;
  }
}

uint64_t FrameReader::TakeSkipped() {
  const uint64_t skipped = skipped_;
  skipped_ = 0;
  return skipped;
}

// Keeps skipped_, so skips not yet reported still reach TakeSkipped.
void FrameReader::Clear() {
  received_.clear();
  skipping_ = 0;
}

}  // namespace tether_kelvor::detail
