// The session interface: the callback registry, the start and end of a
// session with their camera exchanges, and the requests to the watch thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "camera/protocol/camera_operations.h"
#include "camera/session/kcs_testing.h"
#include "camera/session/session_internal.h"

namespace camera_session {

namespace {

// The camera needs these pauses around leaving vendor mode: after the last
// poll, and before it is opened again.
constexpr std::chrono::milliseconds kEndOfSessionWait{1000};

// Never destroyed: the process ends with threads still running. A test's
// fresh state retires the old one, which a detached watch thread may still
// be finishing a step with.
std::atomic<SessionState*> g_pSession{new SessionState()};
std::vector<SessionState*>* g_pRetiredSessions = new std::vector<SessionState*>();

// An acknowledgment requested before the end (its "fileDownloadComplete"
// was written) goes to the camera before it leaves vendor mode.
void WaitForRequestedAcknowledgment(SessionState& s, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (s.m_RequestEvents.IsSet(RequestSendReceivedKelvorCreatedObject) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A transfer still running after its wait is cut short, so the exchange
// that ends the session is not held back by a long download.
void CutShortRunningTransfer(SessionState& s, std::chrono::milliseconds bound)
    LOCKS_EXCLUDED(s.m_TransferLock) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(&s.m_TransferLock);
  while (s.m_Transferring && s.m_TransferDone.WaitUntil(&s.m_TransferLock, deadline)) {
  }
  if (!s.m_Transferring) return;
  s.m_CutShortTransfer = true;
  std::fprintf(stderr,
               "tether_kelvor: the image being downloaded is left on the camera: the session "
               "ends\n");
}

bool EndTethering(SessionState& s, std::chrono::milliseconds wait)
    LOCKS_EXCLUDED(s.m_CameraExchangeLock) {
  CutShortRunningTransfer(s, 5 * wait);  // a download under way may well take longer
  bool wasConnected;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    wasConnected = s.m_Connected.load();
    if (wasConnected) StopCameraWatchTimer(s);
  }
  if (wasConnected) {
    std::this_thread::sleep_for(wait);
    WaitForRequestedAcknowledgment(s, wait);
    {
      base::MutexLock lock(&s.m_CameraExchangeLock);
      camera_protocol::SendSetKelvorVendorMode(s, false);
    }
    std::this_thread::sleep_for(wait);
  }
  s.m_Connected = false;
  return true;
}

// Opens the current camera and starts its session; true when it runs.
bool StartSession(SessionState& s, bool* pFirmwareNotSupported)
    EXCLUSIVE_LOCKS_REQUIRED(s.m_CameraExchangeLock) {
  auto clientInformation = std::make_unique<platform::ClientInformation>();
  if (!GetClientInformation(clientInformation.get()).ok()) return false;
  s.m_pClientInformation = std::move(clientInformation);

  std::shared_ptr<platform::PortableDevice> device;
  const bool opened = OpenCurrentDevice(s, *s.m_pClientInformation, &device);
  s.m_pDevice = device;  // an unopened start leaves no device to talk to
  if (!opened || !IsTargetCamera(s, pFirmwareNotSupported) ||
      !camera_protocol::SendSetKelvorVendorMode(s, true).ok()) {
    return false;
  }
  if (CreateThreadForCameraWatch(s) && StartCameraWatchTimer(s)) {
    s.m_SessionNotOpenAnswered = false;
    s.m_Connected = true;
    RetryCreatedObjectSoon(s);  // the camera may still hold an object for us
    return true;
  }
  // Nothing would serve the session: leave the camera as it was found.
  StopCameraWatchTimer(s);
  camera_protocol::SendSetKelvorVendorMode(s, false);
  return false;
}

}  // namespace

SessionState& Session() { return *g_pSession.load(); }

std::shared_ptr<platform::PortableDevice> SessionState::Device() {
  // The operations run inside the session's exchanges.
  m_CameraExchangeLock.AssertHeld();
  return m_pDevice;
}

uint32_t ExchangeResponse(SessionState& s, const platform::ExchangeResult& result) {
  const uint32_t response = result.ok() ? result.responseCode : 0;
  if (response == ResponseSessionNotOpen) s.m_SessionNotOpenAnswered = true;
  return response;
}

void RaiseNotification(SessionState& s, EKcsNotificationCode eCode) {
  if (KcsNotificationCallbackFunc notify = s.m_pNotificationCallbackFunc.load()) notify(eCode);
}

}  // namespace camera_session

using camera_session::RequestSendInitiateKelvorCapture;
using camera_session::RequestSendReceivedKelvorCreatedObject;
using camera_session::RequestSendTerminateKelvorCapture;
using camera_session::Session;
using camera_session::SessionState;

bool KcsStartTethering() {
  SessionState& s = Session();
  bool firmwareNotSupported = false;
  bool started = false;
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    if (s.m_ShutDown) return false;
    // A session is already open: reopening would strand its timer, and the
    // caller only wants a connected camera.
    if (s.m_Connected.load()) return true;
    s.m_CutShortTransfer = false;  // the last session's end is over
    started = camera_session::StartSession(s, &firmwareNotSupported);
  }
  if (firmwareNotSupported) RaiseNotification(s, NotifyFirmwareNotSupported);
  return started;
}

bool KcsEndTethering() {
  return camera_session::EndTethering(Session(), camera_session::kEndOfSessionWait);
}

bool KcsDoCapture() {
  SessionState& s = Session();
  s.m_RequestEvents.Set(s.m_IsContinuesReleasingNow.load() ? RequestSendTerminateKelvorCapture
                                                           : RequestSendInitiateKelvorCapture);
  return true;
}

bool KcsClearCurrentCapturedImageFile() {
  Session().m_RequestEvents.Set(RequestSendReceivedKelvorCreatedObject);
  return true;
}

void KcsSetWatchCameraStatusCallbackFunc(KcsWatchCameraStatusCallbackFunc pFunc) {
  Session().m_pWatchCameraStatusCallbackFunc = pFunc;
}
void KcsSetCapturedImageCallbackFunc(KcsCapturedImageCallbackFunc pFunc) {
  Session().m_pCapturedImageCallbackFunc = pFunc;
}
void KcsSetCreatedImageDataCallbackFunc(KcsCreatedImageDataCallbackFunc pFunc) {
  Session().m_pCreatedImageDataCallbackFunc = pFunc;
}
void KcsSetSavedImageFileCallbackFunc(KcsSavedImageFileCallbackFunc pFunc) {
  Session().m_pSavedImageFileCallbackFunc = pFunc;
}
void KcsSetConnectedCameraRemovedCallbackFunc(KcsConnectedCameraRemovedCallbackFunc pFunc) {
  Session().m_pConnectedCameraRemovedCallbackFunc = pFunc;
}
void KcsSetRequestStartConnectCameraCallbackFunc(KcsRequestStartConnectCameraCallbackFunc pFunc) {
  Session().m_pRequestStartConnectCameraCallbackFunc = pFunc;
}
void KcsSetNotificationCallbackFunc(KcsNotificationCallbackFunc pFunc) {
  Session().m_pNotificationCallbackFunc = pFunc;
}

void KcsShutdown() {
  SessionState& s = Session();
  {
    // First refuse new sessions, so a start racing with the shutdown either
    // finished before (and is ended below) or never happens.
    base::MutexLock lock(&s.m_CameraExchangeLock);
    s.m_ShutDown = true;
  }
  camera_session::EndTethering(s, camera_session::kEndOfSessionWait);
  StopCameraWatchThread(s);
}

bool KcsFinishImageTransfer(std::chrono::milliseconds bound) {
  SessionState& s = Session();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(&s.m_TransferLock);
  s.m_EndingTransfers = true;
  while (s.m_Transferring && s.m_TransferDone.WaitUntil(&s.m_TransferLock, deadline)) {
  }
  if (!s.m_Transferring) return true;
  s.m_AbandonTransfer = true;
  std::fprintf(stderr,
               "tether_kelvor: the image being downloaded is abandoned: the service ends\n");
  return false;
}

bool KcsEndTetheringWithin(std::chrono::milliseconds bound) {
  // The exchange may wait for a transfer still reading its data: a thread
  // of its own, which the process exit may leave behind.
  struct Ending {
    base::Mutex lock;
    base::CondVar done;
    bool finished GUARDED_BY(lock) = false;
  };
  auto ending = std::make_shared<Ending>();
  SessionState* s = &Session();
  try {
    std::thread([ending, s, bound] {
      camera_session::EndTethering(*s, bound / 5);
      base::MutexLock lock(&ending->lock);
      ending->finished = true;
      ending->done.SignalAll();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  base::MutexLock lock(&ending->lock);
  while (!ending->finished && ending->done.WaitUntil(&ending->lock, deadline)) {
  }
  if (!ending->finished) {
    std::fprintf(stderr, "tether_kelvor: the camera did not leave vendor mode in time\n");
  }
  return ending->finished;
}

void KcsResetForTesting() {
  SessionState& s = Session();
  camera_session::EndTethering(s, std::chrono::milliseconds(0));
  StopCameraWatchThread(s);
  {
    // The retired state lets go of the camera and its manager at once.
    base::MutexLock lock(&s.m_CameraExchangeLock);
    s.m_pDevice.reset();
    s.m_pClientInformation.reset();
  }
  {
    base::MutexLock lock(&s.discovery.m_DiscoveryLock);
    s.discovery.m_pDeviceManager.reset();
  }
  camera_session::g_pRetiredSessions->push_back(
      camera_session::g_pSession.exchange(new SessionState()));
}
