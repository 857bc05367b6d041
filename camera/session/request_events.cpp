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
  base::MutexLock lock(&m_RequestLock);
  for (;;) {
    if (m_Closed) return RequestStopWatching;
    for (int i = 0; i < kRequestCount; ++i) {
      if (m_Signalled[i]) return static_cast<EWatchRequest>(i);
    }
    m_RequestChanged.Wait(&m_RequestLock);
  }
}

}  // namespace camera_session
