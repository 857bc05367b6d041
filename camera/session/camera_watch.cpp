// The camera watch thread: serves the session's four request events one at
// a time, hands the status to the tether service after every step and
// starts the download of each newly created object. Also the poll timer
// that requests a status poll every 200 ms while a session is open.
#include <cstdio>
#include <string>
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

void CameraWatchTimerCallbackFunc() { m_RequestEvents.Set(RequestSendGetAllCondition); }

const char* ResetName(platform::DeviceReset level) {
  switch (level) {
    case platform::DeviceReset::kClearHalt:
      return "clearing the halt";
    case platform::DeviceReset::kClassReset:
      return "a Device Reset request";
    case platform::DeviceReset::kPortReset:
      return "a port reset";
  }
  return "a reset";
}

// A status poll failed: clears the halt of the endpoints and polls once more.
// True when the camera answered that poll.
// REQUIRES: m_CameraExchangeLock held.
bool PollAgainAfterClearingHalt(HResult failure) {
  std::fprintf(stderr, "tether_kelvor: status poll failed (result 0x%08X)\n",
               static_cast<unsigned>(failure));
  if (failure == platform::kE_NOTFOUND || !m_pDevice) return false;
  if (m_pDevice->ResetDevice(platform::DeviceReset::kClearHalt) == platform::kE_NOTFOUND) {
    return false;
  }
  if (SendGetAllCondition() != 0) return false;
  std::fprintf(stderr, "tether_kelvor: the camera answers again after clearing the halt\n");
  return true;
}

// The session is lost but the camera may still be attached: resets it the
// standard ways, mildest first, until it answers GetDeviceInfo again. True
// when it did; the camera then counts as newly attached.
// REQUIRES: m_CameraExchangeLock held.
bool ResetLostCamera(HResult failure) {
  if (failure == platform::kE_NOTFOUND || !m_pDevice) return false;  // unplugged
  for (platform::DeviceReset level :
       {platform::DeviceReset::kClassReset, platform::DeviceReset::kPortReset}) {
    const HResult hr = m_pDevice->ResetDevice(level);
    if (hr == platform::kE_NOTFOUND) return false;
    std::wstring model;
    if (hr == 0 && m_pDevice->GetModel(&model) == 0) {
      std::fprintf(stderr, "tether_kelvor: the camera answers again after %s\n", ResetName(level));
      return true;
    }
  }
  std::fprintf(stderr, "tether_kelvor: the camera does not answer after a port reset\n");
  return false;
}

// Serves one request; false when it was a status poll that failed.
// REQUIRES: m_CameraExchangeLock held.
bool ServeRequest(EWatchRequest request, HResult* pollResult) {
  switch (request) {
    case RequestSendGetAllCondition:
      *pollResult = SendGetAllCondition();
      if (*pollResult != 0) return PollAgainAfterClearingHalt(*pollResult);
      break;
    case RequestSendReceivedKelvorCreatedObject:
      AcknowledgeCreatedObject();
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

// One step of the watch thread for a request already reset.
void ServeStep(EWatchRequest request) {
  m_SendCommandOK = true;
  bool sessionLost = false;
  bool cameraBack = false;
  {
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    // A poll left pending by a session that is over has nobody to serve.
    if (request == RequestSendGetAllCondition && !m_Connected.load()) return;
    HResult pollResult = 0;
    if (!ServeRequest(request, &pollResult)) {
      // The camera is gone: end the session here, under the lock, so a new
      // start cannot slip in between and lose its timer.
      m_SendCommandOK = false;
      sessionLost = m_Connected.exchange(false);
      StopCameraWatchTimer();
      if (sessionLost) cameraBack = ResetLostCamera(pollResult);
    }
  }
  if (sessionLost) {
    if (KcsConnectedCameraRemovedCallbackFunc removed =
            m_pConnectedCameraRemovedCallbackFunc.load()) {
      removed();
    }
  }
  if (KcsWatchCameraStatusCallbackFunc status = m_pWatchCameraStatusCallbackFunc.load()) {
    status(&m_CameraStatus);
  }
  // A camera that answers again is a device change: the plug-in hears
  // "deviceAdded" and may connect again without a replug.
  if (cameraBack) KcsOnChangedUsbDevicesConnect();
  if (m_SendCommandOK && m_Connected.load()) ServeCreatedObject();
}

void CameraWatchThread() {
  for (;;) {
    const EWatchRequest request = m_RequestEvents.WaitAny();
    if (request == RequestStopWatching) return;
    m_RequestEvents.Reset(request);
    ServeStep(request);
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
  ResetPendingObjectState();
}
