// The plug-in pipes as two Unix-domain stream sockets in the channel
// directory, each message a frame of a 4-byte little-endian length and the
// message bytes. An eventfd stands in for the wake-up semaphore.
//
// While serving, the listening sockets stay open so that a second instance
// finds them in use; extra connections are accepted and closed at once,
// which is what a busy single-instance pipe does to a second client.
//
// Output the socket cannot take yet waits in this object and leaves as the
// plug-in reads, so a busy plug-in never stalls the input nor loses a
// message; only its hang-up or a failed write ends the channel.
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
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "platform/plugin_pipes.h"
#include "platform/posix/plugin_channel_dir.h"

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

class PosixPluginPipes final : public PluginPipes {
 public:
  explicit PosixPluginPipes(int wakeFd) : wakeFd_(wakeFd) {}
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
  int AcceptOwnPeer(int listenFd);
  void RefuseExtraConnections(int listenFd);
  ReadProgress ReadAvailable();
  bool OutputHungUp();
  bool FlushPending();
  void FlushForClose();

  int wakeFd_ = -1;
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

  bool broken_ = false;  // the plug-in went away or the output lost framing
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

// Accepts one connection; returns it when its peer runs as our user, else
// closes it. -1 when there was nothing (or nobody acceptable) to accept,
// -2 on a failure that ends the connection phase.
int PosixPluginPipes::AcceptOwnPeer(int listenFd) {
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
  return fd;
}

void PosixPluginPipes::RefuseExtraConnections(int listenFd) {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    close(fd);
  }
}

bool PosixPluginPipes::WaitForConnection() {
  while (input_ < 0 || output_ < 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (input_ < 0) fds[n++] = {inputListener_.fd, POLLIN, 0};
    if (output_ < 0) fds[n++] = {outputListener_.fd, POLLIN, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = AcceptOwnPeer(fds[i].fd);
      if (fd == -2) return false;
      if (fd < 0) continue;
      if (fds[i].fd == inputListener_.fd) {
        input_ = fd;
      } else {
        EnlargeSendBuffer(fd);
        output_ = fd;
      }
    }
  }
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

PipeWaitResult PosixPluginPipes::Wait(uint32_t timeoutMs, const char** message, uint32_t* size) {
  if (broken_) return PipeWaitResult::kBroken;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    enum { kWake, kOutput, kInputListener, kOutputListener, kInput };
    pollfd fds[5] = {
        {wakeFd_, POLLIN, 0},
        {output_, static_cast<short>(pending_.empty() ? 0 : POLLOUT), 0},
        {inputListener_.fd, POLLIN, 0},
        {outputListener_.fd, POLLIN, 0},
        {input_, POLLIN | POLLRDHUP, 0},
    };
    nfds_t n = reading_ ? 5 : 4;
    int ready = poll(fds, n, MillisecondsUntil(deadline));
    if (ready < 0 && errno != EINTR) return PipeWaitResult::kReadError;

    if (ready > 0) {
      if (reading_ && fds[kInput].revents != 0) {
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
    }
    if (MillisecondsUntil(deadline) == 0) return PipeWaitResult::kTimeout;
  }
}

bool PosixPluginPipes::ProbeBroken() {
  if (broken_) return true;
  char byte;
  ssize_t got = recv(input_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
      OutputHungUp()) {
    broken_ = true;
  }
  return broken_;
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
  // The input needs no flush: nothing is written to it from this side.
  if (output_ >= 0) FlushForClose();
  for (int* fd : {&input_, &output_}) {
    if (*fd >= 0) shutdown(*fd, SHUT_RDWR);
    CloseFd(fd);
  }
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

std::unique_ptr<PluginPipes> NewPluginPipes() {
  int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return nullptr;
  return std::unique_ptr<PluginPipes>(new PosixPluginPipes(wakeFd));
}

}  // namespace platform
