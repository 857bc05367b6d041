// The Linux channel: two Unix-domain stream sockets in the channel directory,
// each message a frame of a 4-byte little-endian length and the message.
#include <fcntl.h>
#include <system_error>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/byte_order.h"
#include "tools/kelvor_client/transport.h"

extern char** environ;

namespace tether_kelvor {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kInputSocketName[] = "tether_kelvor-plugin-input";
constexpr char kOutputSocketName[] = "tether_kelvor-plugin-output";
constexpr int kRetryMs = 5;

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Returns the connected socket, or -1 with *error set; *timedOut when only
// the time ran out while nothing listened.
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

class SocketTransport : public Transport {
 public:
  SocketTransport(int input, int output) : input_(input), output_(output) {}
  ~SocketTransport() override {
    close(input_);
    close(output_);
  }

  bool Write(const std::string& message) override {
    const uint32_t size = static_cast<uint32_t>(message.size());
    char length[4];
    base::EncodeFixed32(length, size);
    return WriteAll(length, sizeof(length)) && WriteAll(message.data(), message.size());
  }

  Result Read(int timeoutMs, std::string* message) override {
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
      const Result more = ReadMore(MillisecondsUntil(deadline));
      if (more != Result::kOk) return more;
    }
  }

 private:
  bool WriteAll(const char* bytes, size_t size) {
    while (size > 0) {
      const ssize_t sent = send(input_, bytes, size, MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }

  Result ReadMore(int timeoutMs) {
    for (;;) {
      pollfd fd = {output_, POLLIN, 0};
      const int ready = poll(&fd, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Result::kError;
      if (ready == 0) return Result::kTimeout;
      char chunk[65536];
      const ssize_t got = recv(output_, chunk, sizeof(chunk), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return Result::kClosed;
      if (got < 0) return Result::kError;
      received_.append(chunk, static_cast<size_t>(got));
      return Result::kOk;
    }
  }

  const int input_;
  const int output_;
  std::string received_;  // bytes of the output socket not yet handed out
};

}  // namespace

Result OpenTransport(const std::string& location, int timeoutMs,
                     std::unique_ptr<Transport>* transport, std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool timedOut = false;
  std::string ignored;
  if (error == nullptr) error = &ignored;
  const int input = ConnectSocket(location + "/" + kInputSocketName, deadline, &timedOut, error);
  if (input < 0) return timedOut ? Result::kTimeout : Result::kError;
  const int output =
      ConnectSocket(location + "/" + kOutputSocketName, deadline, &timedOut, error);
  if (output < 0) {
    close(input);
    return timedOut ? Result::kTimeout : Result::kError;
  }
  transport->reset(new SocketTransport(input, output));
  return Result::kOk;
}

}  // namespace detail

std::string DefaultLocation(std::string* /*error*/) {
  // The service's rule: $XDG_RUNTIME_DIR when it names a directory, else a
  // private folder in /tmp named after the user.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  if (runtime != nullptr && runtime[0] != '\0' && stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return runtime;
  }
  return "/tmp/tether_kelvor-" + std::to_string(getuid());
}

bool StartService(const std::string& program, std::string* error) {
  // Spawned through an intermediate child that exits at once, so that the
  // service is nobody's child to reap.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  const pid_t middle = fork();
  if (middle < 0) {
    posix_spawnattr_destroy(&attr);
    if (error != nullptr) *error = std::string("fork: ") + std::generic_category().message(errno);
    return false;
  }
  if (middle == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t service;
    _exit(posix_spawnp(&service, program.c_str(), nullptr, &attr, argv, environ));
  }
  posix_spawnattr_destroy(&attr);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const int failure = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  if (failure == 0) return true;
  if (error != nullptr) *error = program + ": " + std::generic_category().message(failure);
  return false;
}

}  // namespace tether_kelvor
