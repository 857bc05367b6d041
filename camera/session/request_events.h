// The four requests to the camera watch thread, each a manual-reset event:
// a request stays set until the watch thread resets it, so requests that
// arrive while a step runs collapse into one. WaitAny reports the first set
// request in the wait order, which is the order of EWatchRequest.
#ifndef TETHER_KELVOR_CAMERA_SESSION_REQUEST_EVENTS_H_
#define TETHER_KELVOR_CAMERA_SESSION_REQUEST_EVENTS_H_

#include <chrono>

#include "base/mutex.h"
#include "platform/clock.h"

namespace camera_session {

enum EWatchRequest : int {
  RequestSendInitiateKelvorCapture = 0,
  RequestSendTerminateKelvorCapture = 1,
  RequestSendReceivedKelvorCreatedObject = 2,
  RequestSendGetAllCondition = 3,
  RequestStopWatching = 4,  // not an event: Close() was called
};

class RequestEvents {
 public:
  // Deadlines are of this clock, which must outlive the events.
  explicit RequestEvents(platform::Clock& clock) : m_Clock(clock) {}
  // Creates the events unsignalled. Until then, and after Close, Set has no
  // effect.
  void Open();
  // Clears every request and wakes WaitAny with RequestStopWatching.
  void Close();
  void Set(EWatchRequest request);
  void Reset(EWatchRequest request);
  bool IsSet(EWatchRequest request) const;
  // Blocks until a request is set (or Close); does not reset it.
  EWatchRequest WaitAny();
  // The same, but gives up at the deadline: false then, with no request set.
  bool WaitAnyUntil(platform::Clock::TimePoint deadline, EWatchRequest* request);
  // Nothing for the waiter to do right now: it waits, no request is set and
  // its deadline has not come; or the events are closed. For tests in
  // virtual time, which advance the clock only while the waiter is idle.
  bool Idle() const;

 private:
  platform::Clock& m_Clock;
  static constexpr int kRequestCount = 4;
  mutable base::Mutex m_RequestLock;
  base::CondVar m_RequestChanged;
  bool m_Open GUARDED_BY(m_RequestLock) = false;
  bool m_Closed GUARDED_BY(m_RequestLock) = false;
  bool m_Waiting GUARDED_BY(m_RequestLock) = false;
  platform::Clock::TimePoint m_WaitDeadline GUARDED_BY(m_RequestLock);
  bool m_Signalled[kRequestCount] GUARDED_BY(m_RequestLock) = {};
};

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_REQUEST_EVENTS_H_
