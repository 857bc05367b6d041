// The main thread's event loop: a signalfd for termination requests, and two
// eventfds, one counting device-change notifications raised on the hot-plug
// watch's thread, one for QuitMainLoop.
#include "platform/main_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "platform/posix/usb_hotplug.h"

namespace platform {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Created on first use, so QuitMainLoop and a notification that come before
// RunMainLoop are kept for it.
struct LoopSignals {
  int devicesChanged = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int quit = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

LoopSignals& Signals() {
  static LoopSignals signals;
  return signals;
}

void Post(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

uint64_t Take(int fd) {
  uint64_t count = 0;
  while (read(fd, &count, sizeof(count)) < 0) {
    if (errno != EINTR) return 0;
  }
  return count;
}

void OnUsbDevicesChanged() { Post(Signals().devicesChanged); }

using Clock = std::chrono::steady_clock;

// Milliseconds until due, for poll(); 0 once it has passed.
int MillisecondsUntil(Clock::time_point due) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

void PrepareProcess() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool RunMainLoop(const HostWindowSettings& /*window*/, DeviceChangeListener* listener) {
  LoopSignals& signals = Signals();
  // Blocking here as well keeps the loop correct when PrepareProcess was
  // skipped, though other threads may then still take the signal.
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int termination = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (termination < 0 || signals.devicesChanged < 0 || signals.quit < 0) {
    if (termination >= 0) close(termination);
    return false;
  }

  // Without a watch the loop still serves termination and quit.
  bool watching = posix::StartUsbHotplugWatch(&OnUsbDevicesChanged);
  // A device that arrived before the watch was registered raised no event:
  // the first check, at once, compares with what was enumerated before.
  Clock::time_point checkDue = Clock::now();

  bool terminated = false;
  for (;;) {
    pollfd fds[3] = {
        {termination, POLLIN, 0},
        {signals.quit, POLLIN, 0},
        {signals.devicesChanged, POLLIN, 0},
    };
    const int ready = poll(fds, 3, MillisecondsUntil(checkDue));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      terminated = true;
      break;
    }
    if (fds[1].revents != 0) {
      Take(signals.quit);
      break;
    }
    if (fds[2].revents != 0) {
      for (uint64_t n = Take(signals.devicesChanged); n > 0; --n) {
        if (listener != nullptr) listener->DevicesChanged();
      }
      checkDue = Clock::now();  // the check follows every wake-up
    }
    if (Clock::now() >= checkDue) {
      if (listener != nullptr) listener->CheckForMissedDeviceChange();
      checkDue = Clock::now() + std::chrono::milliseconds(kDeviceListCheckMs);
    }
  }

  if (watching) posix::StopUsbHotplugWatch();
  close(termination);
  return terminated;
}

void QuitMainLoop() { Post(Signals().quit); }

}  // namespace platform
