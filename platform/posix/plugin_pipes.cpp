// The plug-in pipes as two Unix-domain stream sockets in the channel
// directory, each message a frame of a 4-byte little-endian length and the
// message bytes. An eventfd stands in for the wake-up semaphore.
//
// While serving, the listening sockets stay open so that a second instance
// finds them in use; extra connections are accepted and closed at once,
// which is what a busy single-instance pipe does to a second client.
//
// The two connections of a plug-in are paired by the peer's process id, so
// another process's half connection cannot take one of them over; a half
// left alone is closed after a while.
//
// Output the socket cannot take yet waits in this object and leaves as the
// plug-in reads, so a busy plug-in loses no message. Once a whole message's
// worth waits, the input is left unread: the plug-in's own writes then
// block, as on a full pipe, instead of this process growing. A plug-in that
// reads nothing for long while output waits is taken for gone.
#include <fcntl.h>
#include <system_error>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "platform/plugin_pipes.h"
#include "platform/posix/plugin_channel_dir.h"
#include "platform/posix/posix_plugin_pipes.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Bound of the flush in the close sequence: a plug-in that stopped reading
// must not hang the exit.
constexpr int kFlushMs = 5000;
constexpr int kFlushPollMs = 50;
constexpr int kListenBacklog = 4;
constexpr char kLockFileName[] = "tether_kelvor-plugin.lock";

// The output socket holds at least what a named pipe of the channel does.
// Forcing goes past the system limit where the process has the privilege.
void EnlargeSendBuffer(int fd) {
  int size = static_cast<int>(kMaxPluginMessageBytes);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) == 0) return;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(left.count());
}

void CloseFd(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

enum class ListenResult { kListening, kFailed, kInUse };

// Something answers a connect on path: a server is listening there.
bool SomeoneListens(const sockaddr_un& addr) {
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return false;
  int rc = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  bool listening = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  close(probe);
  return listening;
}

// One accepted connection still waiting for the other half of its pair.
struct HalfConnection {
  int fd = -1;
  pid_t pid = 0;
  Clock::time_point acceptedAt;
};

void CloseAll(std::vector<HalfConnection>* halves) {
  for (HalfConnection& half : *halves) close(half.fd);
  halves->clear();
}

// Takes out the newest half of process pid (an older one may be a try it
// gave up); -1 when there is none.
int TakeHalfOf(std::vector<HalfConnection>* halves, pid_t pid) {
  for (auto it = halves->rbegin(); it != halves->rend(); ++it) {
    if (it->pid != pid) continue;
    int fd = it->fd;
    halves->erase(std::next(it).base());
    return fd;
  }
  return -1;
}

class PosixPluginPipes final : public PluginPipes {
 public:
  PosixPluginPipes(int wakeFd, const posix::PluginPipeLimits& limits)
      : wakeFd_(wakeFd), limits_(limits) {}
  ~PosixPluginPipes() override {
    Close();
    CloseFd(&wakeFd_);
  }

  PipeCreateResult Create() override;
  bool WaitForConnection() override;
  bool StartNextRead() override;
  PipeWaitResult Wait(uint32_t timeoutMs, const char** message, uint32_t* size) override;
  bool ProbeBroken() override;
  bool Write(const char* bytes, uint32_t size, uint32_t* written) override;
  bool OutputBacklogged() override;
  void Wake() override;
  void Close() override;

 private:
  struct Listener {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  // Outcome of draining what the input socket holds right now.
  enum class ReadProgress { kPartial, kComplete, kBroken, kError };

  ListenResult Listen(Listener* listener);
  void Unlisten(Listener* listener);
  int AcceptOwnPeer(int listenFd, pid_t* pid);
  bool AcceptHalf(bool isInput);
  int LoneHalfWaitMs();
  void CloseLoneHalves();
  void RefuseExtraConnections(int listenFd);
  ReadProgress ReadAvailable();
  PipeWaitResult ServeReady(const pollfd* fds, bool wasBacklogged, const char** message,
                            uint32_t* size);
  bool OutputHungUp();
  bool FlushPending();
  bool OutputStalled();
  void FlushForClose();
  size_t WaitingOutputBytes() const { return pending_.size() - pendingSent_; }

  int wakeFd_ = -1;
  const posix::PluginPipeLimits limits_;
  int lockFd_ = -1;
  Listener inputListener_;
  Listener outputListener_;
  int input_ = -1;
  int output_ = -1;
  std::unique_ptr<char[]> buffer_;

  // Frame assembly of the incoming message; reset by StartNextRead.
  bool reading_ = false;
  unsigned char header_[4] = {};
  uint32_t headerGot_ = 0;
  uint32_t bodySize_ = 0;
  uint32_t bodyGot_ = 0;
  uint64_t discardLeft_ = 0;  // bytes still to skip of an oversized frame

  // Framed output accepted by Write that the socket has not taken yet;
  // pending_[pendingSent_..] is still to go, in order.
  std::vector<char> pending_;
  size_t pendingSent_ = 0;
  // When the plug-in last took output while some waited.
  Clock::time_point lastOutputProgress_;

  // Connections accepted during the connection phase, not yet paired.
  std::vector<HalfConnection> loneInputs_;
  std::vector<HalfConnection> loneOutputs_;

  bool broken_ = false;   // the plug-in went away or the output lost framing
  bool stalled_ = false;  // ... or read nothing for the stall limit
};

PipeCreateResult PosixPluginPipes::Create() {
  std::string dir, error;
  if (!posix::ResolvePluginChannelDirectory(&dir, &error)) {
    std::fprintf(stderr, "tether_kelvor: no channel directory: %s\n", error.c_str());
    return PipeCreateResult::kFailed;
  }

  // The lock tells a live instance apart from leftovers without connecting
  // to it, which would count as the plug-in during its connection phase.
  std::string lockPath = dir + "/" + kLockFileName;
  lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    std::fprintf(stderr, "tether_kelvor: cannot open %s: %s\n", lockPath.c_str(),
                 std::generic_category().message(errno).c_str());
    return PipeCreateResult::kFailed;
  }
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    CloseFd(&lockFd_);
    if (errno == EWOULDBLOCK) {
      std::fprintf(stderr, "tether_kelvor: another instance is already serving in %s\n",
                   dir.c_str());
      return PipeCreateResult::kAnotherInstance;
    }
    return PipeCreateResult::kFailed;
  }

  inputListener_.path = dir + "/" + posix::kPluginInputSocketName;
  outputListener_.path = dir + "/" + posix::kPluginOutputSocketName;
  for (Listener* listener : {&inputListener_, &outputListener_}) {
    ListenResult result = Listen(listener);
    if (result == ListenResult::kListening) continue;
    Unlisten(&inputListener_);
    Unlisten(&outputListener_);
    CloseFd(&lockFd_);
    if (result == ListenResult::kInUse) {
      std::fprintf(stderr, "tether_kelvor: another instance is already serving %s\n",
                   listener->path.c_str());
      return PipeCreateResult::kAnotherInstance;
    }
    return PipeCreateResult::kFailed;
  }
  return PipeCreateResult::kCreated;
}

ListenResult PosixPluginPipes::Listen(Listener* listener) {
  sockaddr_un addr;
  if (!FillAddress(listener->path, &addr)) {
    std::fprintf(stderr, "tether_kelvor: socket path too long: %s\n", listener->path.c_str());
    return ListenResult::kFailed;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ListenResult::kFailed;

  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    struct stat st;
    if (errno != EADDRINUSE || lstat(listener->path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      std::fprintf(stderr, "tether_kelvor: cannot bind %s: %s\n", listener->path.c_str(),
                   std::generic_category().message(errno).c_str());
      close(fd);
      return ListenResult::kFailed;
    }
    if (SomeoneListens(addr)) {
      close(fd);
      return ListenResult::kInUse;
    }
    // A stale socket of a run that ended without cleaning up.
    if (unlink(listener->path.c_str()) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      std::fprintf(stderr, "tether_kelvor: cannot replace %s: %s\n", listener->path.c_str(),
                   std::generic_category().message(errno).c_str());
      close(fd);
      return ListenResult::kFailed;
    }
  }
  struct stat st;
  if (chmod(listener->path.c_str(), 0600) != 0 || listen(fd, kListenBacklog) != 0 ||
      stat(listener->path.c_str(), &st) != 0) {
    close(fd);
    unlink(listener->path.c_str());
    return ListenResult::kFailed;
  }
  listener->fd = fd;
  listener->dev = st.st_dev;
  listener->ino = st.st_ino;
  return ListenResult::kListening;
}

void PosixPluginPipes::Unlisten(Listener* listener) {
  if (listener->fd < 0) return;
  CloseFd(&listener->fd);
  // Remove the socket file only while it is still the one this object bound.
  struct stat st;
  if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->dev &&
      st.st_ino == listener->ino) {
    unlink(listener->path.c_str());
  }
}

// Accepts one connection; returns it, with its peer's process in *pid, when
// its peer runs as our user, else closes it. -1 when there was nothing (or
// nobody acceptable) to accept, -2 on a failure that ends the connection
// phase.
int PosixPluginPipes::AcceptOwnPeer(int listenFd, pid_t* pid) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED || errno == EPROTO) return -1;
    return -2;
  }
  ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
    close(fd);
    return -1;
  }
  *pid = cred.pid;
  return fd;
}

void PosixPluginPipes::RefuseExtraConnections(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    close(fd);
  }
}

// Accepts one connection on the input or output listener and pairs it with
// a waiting half of the same process. False on a failure that ends the
// connection phase.
bool PosixPluginPipes::AcceptHalf(bool isInput) {
  pid_t pid = 0;
  int fd = AcceptOwnPeer(isInput ? inputListener_.fd : outputListener_.fd, &pid);
  if (fd == -2) return false;
  if (fd < 0) return true;
  std::vector<HalfConnection>& others = isInput ? loneOutputs_ : loneInputs_;
  int other = TakeHalfOf(&others, pid);
  if (other < 0) {
    (isInput ? loneInputs_ : loneOutputs_).push_back({fd, pid, Clock::now()});
    return true;
  }
  input_ = isInput ? fd : other;
  output_ = isInput ? other : fd;
  EnlargeSendBuffer(output_);
  return true;
}

// Milliseconds until the oldest lone half is due to be closed; -1 when none
// waits.
int PosixPluginPipes::LoneHalfWaitMs() {
  int wait = -1;
  for (const auto* halves : {&loneInputs_, &loneOutputs_}) {
    for (const HalfConnection& half : *halves) {
      int left = MillisecondsUntil(half.acceptedAt + limits_.loneHalf);
      if (wait < 0 || left < wait) wait = left;
    }
  }
  return wait;
}

void PosixPluginPipes::CloseLoneHalves() {
  const Clock::time_point now = Clock::now();
  for (auto* halves : {&loneInputs_, &loneOutputs_}) {
    for (auto it = halves->begin(); it != halves->end();) {
      if (now < it->acceptedAt + limits_.loneHalf) {
        ++it;
        continue;
      }
      close(it->fd);
      it = halves->erase(it);
    }
  }
}

bool PosixPluginPipes::WaitForConnection() {
  bool ok = true;
  while (ok && (input_ < 0 || output_ < 0)) {
    pollfd fds[2] = {{inputListener_.fd, POLLIN, 0}, {outputListener_.fd, POLLIN, 0}};
    int ready = poll(fds, 2, LoneHalfWaitMs());
    if (ready < 0 && errno != EINTR) ok = false;
    if (ready > 0 && fds[0].revents != 0) ok = ok && AcceptHalf(true);
    if (ready > 0 && fds[1].revents != 0 && input_ < 0) ok = ok && AcceptHalf(false);
    CloseLoneHalves();
  }
  // A second process's halves are no pair of the plug-in served now.
  CloseAll(&loneInputs_);
  CloseAll(&loneOutputs_);
  if (!ok) return false;
  buffer_.reset(new (std::nothrow) char[kMaxPluginMessageBytes]);
  return buffer_ != nullptr;
}

bool PosixPluginPipes::StartNextRead() {
  if (input_ < 0 || buffer_ == nullptr) return false;
  reading_ = true;
  headerGot_ = 0;
  bodySize_ = 0;
  bodyGot_ = 0;
  discardLeft_ = 0;
  return true;
}

PosixPluginPipes::ReadProgress PosixPluginPipes::ReadAvailable() {
  for (;;) {
    ssize_t got;
    if (headerGot_ < sizeof(header_)) {
      got = recv(input_, header_ + headerGot_, sizeof(header_) - headerGot_, 0);
    } else if (discardLeft_ > 0) {
      size_t chunk = discardLeft_ < kMaxPluginMessageBytes ? discardLeft_ : kMaxPluginMessageBytes;
      got = recv(input_, buffer_.get(), chunk, 0);
    } else {
      got = recv(input_, buffer_.get() + bodyGot_, bodySize_ - bodyGot_, 0);
    }
    if (got == 0) return ReadProgress::kBroken;
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadProgress::kPartial;
      if (errno == ENOMEM || errno == ENOBUFS) return ReadProgress::kError;
      return ReadProgress::kBroken;
    }

    if (headerGot_ < sizeof(header_)) {
      headerGot_ += static_cast<uint32_t>(got);
      if (headerGot_ < sizeof(header_)) continue;
      uint32_t announced = base::DecodeFixed32(header_);
      if (announced > kMaxPluginMessageBytes) {
        discardLeft_ = announced;
      } else {
        bodySize_ = announced;
        bodyGot_ = 0;
        if (bodySize_ == 0) return ReadProgress::kComplete;
      }
    } else if (discardLeft_ > 0) {
      discardLeft_ -= static_cast<uint64_t>(got);
      if (discardLeft_ == 0) headerGot_ = 0;  // serving goes on with the next frame
    } else {
      bodyGot_ += static_cast<uint32_t>(got);
      if (bodyGot_ == bodySize_) return ReadProgress::kComplete;
    }
  }
}

// Only a hang-up counts: a plug-in that shut down its writing side of the
// output, which it never writes, still reads it.
bool PosixPluginPipes::OutputHungUp() {
  pollfd fd = {output_, 0, 0};
  return poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0;
}

// Sends what the socket takes now of the pending output. False when the
// output failed for good.
bool PosixPluginPipes::FlushPending() {
  while (pendingSent_ < pending_.size()) {
    ssize_t rc = send(output_, pending_.data() + pendingSent_, pending_.size() - pendingSent_,
                      MSG_NOSIGNAL | MSG_DONTWAIT);
    if (rc > 0) {
      pendingSent_ += static_cast<size_t>(rc);
      lastOutputProgress_ = Clock::now();
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    // What went out is dropped once it is most of the buffer, so a plug-in
    // that keeps reading, if slowly, never makes it grow.
    if (pendingSent_ > pending_.size() / 2) {
      pending_.erase(pending_.begin(),
                     pending_.begin() + static_cast<std::ptrdiff_t>(pendingSent_));
      pendingSent_ = 0;
    }
    return rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  pending_.clear();
  pendingSent_ = 0;
  return true;
}

// What one poll of Wait found ready, handled; kTimeout when it brought no
// result yet.
PipeWaitResult PosixPluginPipes::ServeReady(const pollfd* fds, bool wasBacklogged,
                                            const char** message, uint32_t* size) {
  enum { kWake, kOutput, kInputListener, kOutputListener, kInput };
  if (fds[kInput].fd >= 0 && fds[kInput].revents != 0) {
    switch (ReadAvailable()) {
      case ReadProgress::kComplete:
        reading_ = false;
        *message = buffer_.get();
        *size = bodySize_;
        return PipeWaitResult::kMessage;
      case ReadProgress::kBroken:
        broken_ = true;
        return PipeWaitResult::kBroken;
      case ReadProgress::kError:
        return PipeWaitResult::kReadError;
      case ReadProgress::kPartial:
        break;
    }
  }
  if ((fds[kOutput].revents & (POLLHUP | POLLERR)) != 0 ||
      ((fds[kOutput].revents & POLLOUT) != 0 && !FlushPending())) {
    broken_ = true;
    return PipeWaitResult::kBroken;
  }
  if (fds[kInputListener].revents != 0) RefuseExtraConnections(inputListener_.fd);
  if (fds[kOutputListener].revents != 0) RefuseExtraConnections(outputListener_.fd);
  if (fds[kWake].revents != 0) {
    uint64_t count;
    while (read(wakeFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
    return PipeWaitResult::kWoken;
  }
  if (wasBacklogged && !OutputBacklogged()) return PipeWaitResult::kWritable;
  return PipeWaitResult::kTimeout;
}

PipeWaitResult PosixPluginPipes::Wait(uint32_t timeoutMs, const char** message, uint32_t* size) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (broken_ || OutputStalled()) return PipeWaitResult::kBroken;
    const bool backlogged = OutputBacklogged();
    // A negative descriptor is left out of the poll: the input while its
    // message is not wanted, or while the output is backlogged.
    pollfd fds[5] = {
        {wakeFd_, POLLIN, 0},
        {output_, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0},
        {inputListener_.fd, POLLIN, 0},
        {outputListener_.fd, POLLIN, 0},
        {reading_ && !backlogged ? input_ : -1, POLLIN | POLLRDHUP, 0},
    };
    int wait = MillisecondsUntil(deadline);
    // Wake up in time to notice a plug-in that stopped reading.
    if (!pending_.empty() && wait > 1000) wait = 1000;
    int ready = poll(fds, 5, wait);
    if (ready < 0 && errno != EINTR) return PipeWaitResult::kReadError;
    if (ready > 0) {
      PipeWaitResult result = ServeReady(fds, backlogged, message, size);
      if (result != PipeWaitResult::kTimeout) return result;
    }
    if (MillisecondsUntil(deadline) == 0) return PipeWaitResult::kTimeout;
  }
}

bool PosixPluginPipes::ProbeBroken() {
  if (broken_ || OutputStalled()) return true;
  char byte;
  ssize_t got = recv(input_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
      OutputHungUp()) {
    broken_ = true;
  }
  return broken_;
}

bool PosixPluginPipes::OutputBacklogged() { return WaitingOutputBytes() >= kMaxPluginMessageBytes; }

// True, once and for good, when output has waited without the plug-in
// taking any of it for the stall limit.
bool PosixPluginPipes::OutputStalled() {
  if (pending_.empty() || Clock::now() - lastOutputProgress_ < limits_.outputStall) return false;
  std::fprintf(stderr, "tether_kelvor: the plug-in read nothing for %lld s; closing the channel\n",
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::seconds>(limits_.outputStall).count()));
  broken_ = true;
  stalled_ = true;
  return true;
}

bool PosixPluginPipes::Write(const char* bytes, uint32_t size, uint32_t* written) {
  *written = 0;
  if (output_ < 0 || broken_) return false;
  // The frame joins what waits; what the socket cannot take now leaves from
  // Wait, FlushPending and the close sequence. A failed write means the
  // plug-in is gone, and a frame cut short would leave it unable to find the
  // next one: the output carries no more.
  char header[4];
  base::EncodeFixed32(header, size);
  if (pending_.empty()) lastOutputProgress_ = Clock::now();
  pending_.insert(pending_.end(), header, header + sizeof(header));
  pending_.insert(pending_.end(), bytes, bytes + size);
  if (!FlushPending()) {
    broken_ = true;
    return false;
  }
  *written = size;
  return true;
}

void PosixPluginPipes::Wake() {
  uint64_t one = 1;
  while (write(wakeFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void PosixPluginPipes::Close() {
  // The input needs no flush: nothing is written to it from this side. A
  // plug-in that stopped reading gets no further wait.
  if (output_ >= 0 && !stalled_) FlushForClose();
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) shutdown(*fd, SHUT_RDWR);
    CloseFd(fd);
  }
  CloseAll(&loneInputs_);
  CloseAll(&loneOutputs_);
  Unlisten(&inputListener_);
  Unlisten(&outputListener_);
  CloseFd(&lockFd_);
  buffer_.reset();
  reading_ = false;
  pending_.clear();
  pendingSent_ = 0;
}

// Waits, bounded, until the plug-in has read the pending output and what
// the socket holds, or has hung up.
void PosixPluginPipes::FlushForClose() {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kFlushMs);
  int unread = 0;
  while (MillisecondsUntil(deadline) > 0 && !OutputHungUp()) {
    if (!pending_.empty()) {
      pollfd fd = {output_, POLLOUT, 0};
      int wait = MillisecondsUntil(deadline);
      if (poll(&fd, 1, wait < kFlushPollMs ? wait : kFlushPollMs) > 0 && !FlushPending()) return;
    } else if (ioctl(output_, SIOCOUTQ, &unread) == 0 && unread > 0) {
      usleep(5000);
    } else {
      return;
    }
  }
}

}  // namespace

namespace posix {

std::unique_ptr<PluginPipes> NewPosixPluginPipes(const PluginPipeLimits& limits) {
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  return std::unique_ptr<PluginPipes>(new PosixPluginPipes(wakeFd, limits));
}

}  // namespace posix

std::unique_ptr<PluginPipes> NewPluginPipes() {
  return posix::NewPosixPluginPipes(posix::PluginPipeLimits());
}

}  // namespace platform
