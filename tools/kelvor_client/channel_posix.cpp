// The Linux channel: two Unix-domain stream sockets in the channel directory,
// each message a frame of a 4-byte little-endian length and the message. The
// sockets are non-blocking throughout, so that no call outlasts its time-out;
// an epoll descriptor gathers the output socket, the input socket while
// bytes wait to leave, and an eventfd for wake-ups.
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tools/kelvor_client/channel.h"
#include "tools/kelvor_client/socket_frames.h"

extern char** environ;

namespace tether_kelvor {
namespace detail {
namespace {

std::string ErrnoText(int error) { return std::generic_category().message(error); }

// Whether dir may hold the channel: a directory owned by the effective user
// and closed to group and others, as the service requires. A symbolic link
// counts only when it is the user's own (XDG_RUNTIME_DIR may be one); one
// planted by someone else is refused. *missing when dir does not exist (yet).
bool CheckChannelDirectory(const std::string& dir, bool* missing, std::string* error) {
  struct stat info;
  *missing = false;
  bool statted = lstat(dir.c_str(), &info) == 0;
  if (statted && S_ISLNK(info.st_mode)) {
    if (info.st_uid != geteuid()) {
      *error = dir + " is a symbolic link of uid " + std::to_string(info.st_uid) +
               "; refusing it as the channel directory";
      return false;
    }
    statted = stat(dir.c_str(), &info) == 0;
  }
  if (!statted) {
    *missing = errno == ENOENT;
    *error = dir + ": " + ErrnoText(errno);
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    *error = dir + " is not a directory";
  } else if (info.st_uid != geteuid()) {
    *error = dir + " is owned by uid " + std::to_string(info.st_uid) + ", not by this user (" +
             std::to_string(geteuid()) + "); refusing it as the channel directory";
  } else if ((info.st_mode & 077) != 0) {
    *error = dir + " is open to group or others; refusing it as the channel directory";
  } else {
    return true;
  }
  return false;
}

// Whether the peer of fd (the process that listens) runs as this user.
bool CheckPeer(int fd, const std::string& path, std::string* error) {
  ucred peer = {};
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    *error = path + ": cannot read the peer's credentials: " + ErrnoText(errno);
    return false;
  }
  if (peer.uid != geteuid()) {
    *error = path + ": the service there runs as uid " + std::to_string(peer.uid) +
             ", not as this user (" + std::to_string(geteuid()) + "); refused";
    return false;
  }
  return true;
}

class SocketChannel final : public Channel {
 public:
  SocketChannel()
      : epoll_(epoll_create1(EPOLL_CLOEXEC)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Watch(EPOLL_CTL_ADD, wake_, EPOLLIN);
  }
  ~SocketChannel() override {
    CloseSockets();
    if (epoll_ >= 0) close(epoll_);
    if (wake_ >= 0) close(wake_);
  }

  Result Open(const std::string& location, Clock::time_point deadline, std::string* error) override;

  void Close() override { CloseSockets(); }

  bool IsOpen() const override { return input_ >= 0; }

  Result Send(const std::vector<std::string>& messages, Clock::time_point deadline,
              std::string* error) override {
    for (;;) {
      const Result flushed = Flush(error);
      if (flushed != Result::kOk) return flushed;
      if (held_.empty()) break;
      pollfd ready = {input_, POLLOUT, 0};
      const int count = poll(&ready, 1, MillisecondsUntil(deadline));
      if (count == 0) {
        *error = "the service has not read the previous message";
        return Result::kTimeout;
      }
    }
    for (const std::string& message : messages) AppendFrame(message, &held_);
    return Flush(error);
  }

  Result Flush(std::string* error) override {
    size_t sent = 0;
    while (sent < held_.size()) {
      const ssize_t n =
          send(input_, held_.data() + sent, held_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        const bool closed = errno == EPIPE || errno == ECONNRESET;
        *error = closed ? "the service closed the connection" : "send: " + ErrnoText(errno);
        return closed ? Result::kClosed : Result::kError;
      }
      sent += static_cast<size_t>(n);
    }
    held_.erase(0, sent);
    // The event loop hears of room in the socket only while bytes wait.
    if (held_.empty() != !watchingInput_) {
      watchingInput_ = !held_.empty();
      Watch(watchingInput_ ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, input_, EPOLLOUT);
    }
    return Result::kOk;
  }

  Result Receive(std::string* message, uint64_t* skipped, std::string* error) override {
    for (;;) {
      Result got = reader_.Take(message);
      *skipped += reader_.TakeSkipped();
      if (got == Result::kOk) return got;
      got = reader_.ReadAvailable(output_);
      if (got == Result::kOk) continue;
      if (got == Result::kClosed) *error = "the service closed the connection";
      if (got == Result::kError) *error = "recv: " + ErrnoText(errno);
      return got;
    }
  }

  Result Wait(Clock::time_point deadline) override {
    epoll_event events[4];
    int count;
    do {
      count = epoll_wait(epoll_, events, 4, MillisecondsUntil(deadline));
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return Result::kTimeout;
    DrainWake();
    return woken_.exchange(false) ? Result::kWoken : Result::kOk;
  }

  void Wake() override {
    woken_.store(true);
    SignalReady();
  }

  void SignalReady() override {
    const uint64_t one = 1;
    // A full counter already signals.
    if (write(wake_, &one, sizeof(one)) < 0) return;
  }

  bool TakeWake() override {
    if (!woken_.exchange(false)) return false;
    DrainWake();
    return true;
  }

  int NativeHandle() const override { return epoll_; }

 private:
  void CloseSockets() {
    for (int* fd : {&input_, &output_}) {
      if (*fd >= 0) close(*fd);  // closing also takes it out of the epoll set
      *fd = -1;
    }
    held_.clear();
    watchingInput_ = false;
    reader_.Clear();
  }

  void Watch(int op, int fd, uint32_t events) {
    epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &event);
  }

  void DrainWake() {
    uint64_t count;
    if (read(wake_, &count, sizeof(count)) < 0) return;  // nothing was signalled
  }

  const int epoll_;
  const int wake_;
  std::atomic<bool> woken_{false};
  int input_ = -1;
  int output_ = -1;
  std::string held_;  // framed bytes the input socket has not taken yet
  bool watchingInput_ = false;
  FrameReader reader_;
};

Result SocketChannel::Open(const std::string& location, Clock::time_point deadline,
                           std::string* error) {
  Close();
  bool missing = false;
  // The folder appears when the service starts.
  while (!CheckChannelDirectory(location, &missing, error)) {
    if (!missing) return Result::kError;
    if (MillisecondsUntil(deadline) == 0) {
      *error = location + ": no service is listening (no such directory)";
      return Result::kTimeout;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
  int fds[2] = {-1, -1};
  const char* names[2] = {kInputPipeName, kOutputPipeName};
  for (int i = 0; i < 2; ++i) {
    bool timedOut = false;
    const std::string path = location + "/" + names[i];
    fds[i] = ConnectSocketNonBlocking(path, deadline, &timedOut, error);
    if (fds[i] >= 0 && CheckPeer(fds[i], path, error)) continue;
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    return fds[i] < 0 && timedOut ? Result::kTimeout : Result::kError;
  }
  input_ = fds[0];
  output_ = fds[1];
  Watch(EPOLL_CTL_ADD, output_, EPOLLIN);
  return Result::kOk;
}

}  // namespace

std::unique_ptr<Channel> Channel::Create() { return std::make_unique<SocketChannel>(); }

}  // namespace detail

std::string DefaultLocation(std::string* /*error*/) {
  // The service's rule, so that both pick the same folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string ignored;
  bool missing = false;
  if (runtime != nullptr && runtime[0] != '\0' &&
      detail::CheckChannelDirectory(runtime, &missing, &ignored)) {
    return runtime;
  }
  return "/tmp/tether_kelvor-" + std::to_string(geteuid());
}

namespace {

// The caller's environment with the options' settings applied.
std::vector<std::string> ServiceEnvironment(const ServiceOptions& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  for (const auto& setting : detail::ServiceOptionsAccess::Environment(options)) {
    const std::string prefix = setting.name + "=";
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(prefix); });
    if (!setting.unset) environment.push_back(prefix + setting.value);
  }
  return environment;
}

}  // namespace

bool StartService(const std::string& program, std::string* error) {
  return StartService(program, ServiceOptions(), error);
}

bool StartService(const std::string& program, const ServiceOptions& options, std::string* error) {
  std::vector<std::string> environment = ServiceEnvironment(options);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The file is opened here, so that a path that cannot be written is
  // reported as such and not as a failure of the program.
  const std::string& stderrFile = detail::ServiceOptionsAccess::StandardErrorFile(options);
  int stderrFd = static_cast<int>(detail::ServiceOptionsAccess::StandardErrorDescriptor(options));
  int opened = -1;
  if (!stderrFile.empty()) {
    opened = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (opened < 0) {
      if (error != nullptr) *error = stderrFile + ": " + detail::ErrnoText(errno);
      return false;
    }
    stderrFd = opened;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  // Spawned through an intermediate child that exits at once, so that the
  // service is nobody's child to reap; in a session of its own, so that a
  // terminal's Ctrl-C reaches only the caller.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  const pid_t middle = fork();
  if (middle == 0) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t service;
    _exit(posix_spawnp(&service, program.c_str(), &actions, &attr, argv, envp.data()));
  }
  const int forkError = errno;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (opened >= 0) close(opened);
  if (middle < 0) {
    if (error != nullptr) *error = "fork: " + detail::ErrnoText(forkError);
    return false;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const int failure = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
  if (failure == 0) return true;
  if (error != nullptr) *error = program + ": " + detail::ErrnoText(failure);
  return false;
}

}  // namespace tether_kelvor
