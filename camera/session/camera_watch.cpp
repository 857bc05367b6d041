// The camera watch thread: serves the session's four request events one at
// a time, hands the status to the tether service after every step and
// starts the download of each newly created object. Also the poll timer
// that requests a status poll every 200 ms while a session is open.
#include <system_error>
#include <thread>

#include "camera/protocol/camera_operations.h"
#include "camera/session/session_internal.h"
#include "platform/poll_timer.h"

namespace {

constexpr uint32_t kPollPeriodMs = 200;

// Guarded by m_CameraExchangeLock.
std::thread m_hThread;
int m_WatchThreadsCreated = 0;
// Identifier of the current session's poll timer, 0 for none.
std::atomic<uint32_t> m_uTimerID{0};

// Watch-thread state.
bool m_SendCommandOK = true;
uint32_t m_LastObjectHandleID = 0;  // last object whose download was started

void CameraWatchTimerCallbackFunc() { m_RequestEvents.Set(RequestSendGetAllCondition); }

// Serves one request; false when it was a status poll that failed.
// REQUIRES: m_CameraExchangeLock held.
bool ServeRequest(EWatchRequest request) {
  switch (request) {
    case RequestSendGetAllCondition:
      if (SendGetAllCondition() != 0) return false;
      break;
    case RequestSendReceivedKelvorCreatedObject:
      SendReceivedKelvorCreatedObject();
      break;
    case RequestSendInitiateKelvorCapture:
      SendInitiateKelvorCapture();
      break;
    case RequestSendTerminateKelvorCapture:
      SendTerminateKelvorCapture();
      break;
    case RequestStopWatching:
      break;
  }
  return true;
}

void CameraWatchThread() {
  for (;;) {
    const EWatchRequest request = m_RequestEvents.WaitAny();
    if (request == RequestStopWatching) return;
    m_SendCommandOK = true;
    m_RequestEvents.Reset(request);
    {
      std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
      if (!ServeRequest(request)) {
        // The camera is gone: end the session here, under the lock, so a new
        // start cannot slip in between and lose its timer.
        m_SendCommandOK = false;
        m_Connected = false;
        StopCameraWatchTimer();
      }
    }
    if (!m_SendCommandOK) {
      if (KcsConnectedCameraRemovedCallbackFunc removed =
              m_pConnectedCameraRemovedCallbackFunc.load()) {
        removed();
      }
    }
    if (KcsWatchCameraStatusCallbackFunc status = m_pWatchCameraStatusCallbackFunc.load()) {
      status(&m_CameraStatus);
    }
    if (m_pCapturedImageCallbackFunc.load() != nullptr && m_CameraStatus.IsObjectCreated &&
        m_CameraStatus.PtpObjectHandleID != m_LastObjectHandleID) {
      m_LastObjectHandleID = m_CameraStatus.PtpObjectHandleID;
      RunCaptureDownload();
    }
  }
}

}  // namespace

bool CreateThreadForCameraWatch() {
  if (m_hThread.joinable()) return true;
  m_RequestEvents.Open();
  try {
    m_hThread = std::thread(CameraWatchThread);
  } catch (const std::system_error&) {
    m_RequestEvents.Close();
    return false;
  }
  ++m_WatchThreadsCreated;
  return true;
}

bool StartCameraWatchTimer() {
  StopCameraWatchTimer();  // never let a running timer's identifier be overwritten
  const uint32_t id = platform::StartPeriodicTimer(kPollPeriodMs, CameraWatchTimerCallbackFunc);
  m_uTimerID = id;
  return id != 0;
}

void StopCameraWatchTimer() {
  const uint32_t id = m_uTimerID.exchange(0);
  if (id != 0) platform::KillPeriodicTimer(id);
}

void StopCameraWatchThread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    StopCameraWatchTimer();
    thread = std::move(m_hThread);
    m_RequestEvents.Close();
  }
  if (!thread.joinable()) return;
  // Called from a callback on the watch thread itself: it ends after the step.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

int CameraWatchThreadsCreated() {
  std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
  return m_WatchThreadsCreated;
}

void ResetCameraWatchState() {
  std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
  m_WatchThreadsCreated = 0;
  m_SendCommandOK = true;
  m_LastObjectHandleID = 0;
}
