#include "camera/session/request_events.h"

void RequestEvents::Open() {
  std::lock_guard<std::mutex> lock(m_RequestLock);
  m_Open = true;
  m_Closed = false;
  for (bool& signalled : m_Signalled) signalled = false;
}

void RequestEvents::Close() {
  {
    std::lock_guard<std::mutex> lock(m_RequestLock);
    m_Open = false;
    m_Closed = true;
    for (bool& signalled : m_Signalled) signalled = false;
  }
  m_RequestChanged.notify_all();
}

void RequestEvents::Set(EWatchRequest request) {
  if (request < 0 || request >= kRequestCount) return;
  {
    std::lock_guard<std::mutex> lock(m_RequestLock);
    if (!m_Open) return;
    m_Signalled[request] = true;
  }
  m_RequestChanged.notify_all();
}

void RequestEvents::Reset(EWatchRequest request) {
  if (request < 0 || request >= kRequestCount) return;
  std::lock_guard<std::mutex> lock(m_RequestLock);
  m_Signalled[request] = false;
}

bool RequestEvents::IsSet(EWatchRequest request) const {
  if (request < 0 || request >= kRequestCount) return false;
  std::lock_guard<std::mutex> lock(m_RequestLock);
  return m_Signalled[request];
}

EWatchRequest RequestEvents::WaitAny() {
  std::unique_lock<std::mutex> lock(m_RequestLock);
  for (;;) {
    if (m_Closed) return RequestStopWatching;
    for (int i = 0; i < kRequestCount; ++i) {
      if (m_Signalled[i]) return static_cast<EWatchRequest>(i);
    }
    m_RequestChanged.wait(lock);
  }
}
