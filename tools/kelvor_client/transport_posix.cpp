// The Linux channel: two Unix-domain stream sockets in the channel directory,
// each message a frame of a 4-byte little-endian length and the message.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "tools/kelvor_client/socket_frames.h"
#include "tools/kelvor_client/transport.h"

extern char** environ;

namespace tether_kelvor {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

class SocketTransport : public Transport {
 public:
  SocketTransport(int input, int output) : input_(input), output_(output) {}
  ~SocketTransport() override {
    close(input_);
    close(output_);
  }

  bool Write(const std::string& message) override { return SendFrame(input_, message); }

  Result Read(int timeoutMs, std::string* message) override {
    return reader_.Read(output_, timeoutMs, message);
  }

 private:
  const int input_;
  const int output_;
  FrameReader reader_;
};

}  // namespace

bool OpenPipes(const std::string& location, Clock::time_point deadline,
               std::unique_ptr<Transport>* transport, bool* timedOut, std::string* error) {
  const int input = ConnectSocket(location + "/" + kInputPipeName, deadline, timedOut, error);
  if (input < 0) return false;
  const int output = ConnectSocket(location + "/" + kOutputPipeName, deadline, timedOut, error);
  if (output < 0) {
    close(input);
    return false;
  }
  transport->reset(new SocketTransport(input, output));
  return true;
}

}  // namespace detail

std::string DefaultLocation(std::string* /*error*/) {
  // Must name the folder the service picks, so its rule and its effective user.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info;
  if (runtime != nullptr && runtime[0] != '\0' && stat(runtime, &info) == 0 &&
      S_ISDIR(info.st_mode)) {
    return runtime;
  }
  return "/tmp/tether_kelvor-" + std::to_string(geteuid());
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
