/*
 * Keeps the requests as flags under one mutex and lets a thread sleep on a condition variable
 * until a flag, a close or a deadline ends its wait. Set and Close change the state under the lock
 * and signal after releasing it. WaitAnyUntil looks at the whole state again after each wake, so a
 * stray signal just sends it back to sleep.
 */
#include "camera/session/request_events.h"

namespace camera_session {

void RequestEvents::Open() {
  base::MutexLock lock(&m_RequestLock);
  m_Open = true;
  m_Closed = false;
  for (bool& signalled : m_Signalled) signalled = false;
}

void RequestEvents::Close() {
  {
    base::MutexLock lock(&m_RequestLock);
    m_Open = false;
    m_Closed = true;
    for (bool& signalled : m_Signalled) signalled = false;
  }
  m_RequestChanged.SignalAll();
}

void RequestEvents::Set(EWatchRequest request) {
  // RequestStopWatching equals kRequestCount (4), so it is turned away here instead of indexing
  // past the array.
  if (request < 0 || request >= kRequestCount) return;
  {
    base::MutexLock lock(&m_RequestLock);
    if (!m_Open) return;
    m_Signalled[request] = true;
  }
  m_RequestChanged.SignalAll();
}

void RequestEvents::Reset(EWatchRequest request) {
  if (request < 0 || request >= kRequestCount) return;
  base::MutexLock lock(&m_RequestLock);
  m_Signalled[request] = false;
}

bool RequestEvents::IsSet(EWatchRequest request) const {
  if (request < 0 || request >= kRequestCount) return false;
  base::MutexLock lock(&m_RequestLock);
  return m_Signalled[request];
}

EWatchRequest RequestEvents::WaitAny() {
  EWatchRequest request = RequestStopWatching;
  WaitAnyUntil(platform::Clock::TimePoint::max(), &request);
  return request;
}

bool RequestEvents::WaitAnyUntil(platform::Clock::TimePoint deadline, EWatchRequest* request) {
  base::MutexLock lock(&m_RequestLock);
  for (;;) {
    if (m_Closed) {
      *request = RequestStopWatching;
      return true;
    }
    for (int i = 0; i < kRequestCount; ++i) {
      if (m_Signalled[i]) {
        *request = static_cast<EWatchRequest>(i);
        return true;
      }
    }
    // Checked after the flags, so a request already set wins over a deadline that has passed.
    if (deadline != platform::Clock::TimePoint::max() && m_Clock.Now() >= deadline) return false;
    m_Waiting = true;
    m_WaitDeadline = deadline;
    m_Clock.WaitUntil(&m_RequestChanged, &m_RequestLock, deadline);
    m_Waiting = false;
  }
}

bool RequestEvents::Idle() const {
  base::MutexLock lock(&m_RequestLock);
  if (!m_Open) return true;  // nothing can be requested
  for (bool signalled : m_Signalled) {
    if (signalled) return false;
  }
  // m_Waiting stays true until a woken waiter holds the lock again, so the deadline is compared
  // too: once the clock reaches it, the waiter counts as busy.
  return m_Waiting &&
         (m_WaitDeadline == platform::Clock::TimePoint::max() || m_Clock.Now() < m_WaitDeadline);
}

}  // namespace camera_session
