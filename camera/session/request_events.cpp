#include "camera/session/request_events.h"

namespace camera_session {

void RequestEvents::Open() {
  base::MutexLock lock(&requestLock_);
  open_ = true;
  closed_ = false;
  for (bool& signalled : signalled_) signalled = false;
}

void RequestEvents::Close() {
  {
    base::MutexLock lock(&requestLock_);
    open_ = false;
    closed_ = true;
    for (bool& signalled : signalled_) signalled = false;
  }
  requestChanged_.SignalAll();
}

void RequestEvents::Set(EWatchRequest request) {
  if (request < 0 || request >= kRequestCount) return;
  {
    base::MutexLock lock(&requestLock_);
    if (!open_) return;
    signalled_[request] = true;
  }
  requestChanged_.SignalAll();
}

void RequestEvents::Reset(EWatchRequest request) {
  if (request < 0 || request >= kRequestCount) return;
  base::MutexLock lock(&requestLock_);
  signalled_[request] = false;
}

bool RequestEvents::IsSet(EWatchRequest request) const {
  if (request < 0 || request >= kRequestCount) return false;
  base::MutexLock lock(&requestLock_);
  return signalled_[request];
}

EWatchRequest RequestEvents::WaitAny() {
  EWatchRequest request = kRequestStopWatching;
  WaitAnyUntil(platform::Clock::TimePoint::max(), &request);
  return request;
}

bool RequestEvents::WaitAnyUntil(platform::Clock::TimePoint deadline, EWatchRequest* request) {
  base::MutexLock lock(&requestLock_);
  for (;;) {
    if (closed_) {
      *request = kRequestStopWatching;
      return true;
    }
    for (int i = 0; i < kRequestCount; ++i) {
      if (signalled_[i]) {
        *request = static_cast<EWatchRequest>(i);
        return true;
      }
    }
    if (deadline != platform::Clock::TimePoint::max() && clock_.Now() >= deadline) return false;
    waiting_ = true;
    waitDeadline_ = deadline;
    clock_.WaitUntil(&requestChanged_, &requestLock_, deadline);
    waiting_ = false;
  }
}

bool RequestEvents::Idle() const {
  base::MutexLock lock(&requestLock_);
  if (!open_) return true;  // nothing can be requested
  for (bool signalled : signalled_) {
    if (signalled) return false;
  }
  return waiting_ &&
         (waitDeadline_ == platform::Clock::TimePoint::max() || clock_.Now() < waitDeadline_);
}

}  // namespace camera_session
