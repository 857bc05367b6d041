// The session's face: its construction, the start and end of a session with
// their camera exchanges, and the requests to the watch thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "camera/protocol/camera_operations.h"
#include "camera/session/session_internal.h"

namespace camera_session {

namespace {

// The camera needs these pauses around leaving vendor mode: after the last
// poll, and before it is opened again.
constexpr std::chrono::milliseconds kEndOfSessionWait{1000};

// An acknowledgment requested before the end (its "fileDownloadComplete"
// was written) goes to the camera before it leaves vendor mode.
void WaitForRequestedAcknowledgment(SessionState& s, std::chrono::milliseconds bound) {
  const auto deadline = s.m_Clock.Now() + bound;
  while (s.m_RequestEvents.IsSet(RequestSendReceivedKelvorCreatedObject) &&
         s.m_Clock.Now() < deadline) {
    s.m_Clock.SleepFor(std::chrono::milliseconds(10));
  }
}

// A transfer still running after its wait is cut short, so the exchange
// that ends the session is not held back by a long download.
void CutShortRunningTransfer(SessionState& s, std::chrono::milliseconds bound)
    LOCKS_EXCLUDED(s.m_TransferLock) {
  const auto deadline = s.m_Clock.Now() + bound;
  base::MutexLock lock(&s.m_TransferLock);
  while (s.m_Transferring && s.m_Clock.WaitUntil(&s.m_TransferDone, &s.m_TransferLock, deadline)) {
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
    s.m_Clock.SleepFor(wait);
    WaitForRequestedAcknowledgment(s, wait);
    {
      base::MutexLock lock(&s.m_CameraExchangeLock);
      camera_protocol::SendSetKelvorVendorMode(s, false);
    }
    s.m_Clock.SleepFor(wait);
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

SessionState::SessionState(platform::PortableDeviceManagerFactory factory, platform::Clock& clock,
                           SessionListener& listener, const SessionSettings& settings)
    : m_DeviceManagerFactory(std::move(factory)),
      m_Clock(clock),
      m_Listener(listener),
      m_RequestEvents(clock),
      m_PollPeriod(settings.pollPeriod),
      pending(clock, GiveUpBound{settings.giveUpAfter, settings.giveUpAttempts}) {}

uint32_t ExchangeResponse(SessionState& s, const platform::ExchangeResult& result) {
  const uint32_t response = result.ok() ? result.responseCode : 0;
  if (response == ResponseSessionNotOpen) s.m_SessionNotOpenAnswered = true;
  return response;
}

void RaiseNotification(SessionState& s, EKcsNotificationCode eCode) {
  s.m_Listener.KcsNotificationCallback(eCode);
}

void ImageAcknowledgment::Send() const {
  if (std::shared_ptr<SessionState> s = m_pSession.lock()) {
    s->m_RequestEvents.Set(RequestSendReceivedKelvorCreatedObject);
  }
}

KelvorCameraSession::KelvorCameraSession(platform::PortableDeviceManagerFactory factory,
                                         platform::Clock& clock, SessionListener& listener,
                                         SessionSettings settings)
    : m_pState(std::make_shared<SessionState>(std::move(factory), clock, listener, settings)) {}

KelvorCameraSession::~KelvorCameraSession() {
  SessionState& s = *m_pState;
  EndTethering(s, std::chrono::milliseconds(0));
  StopCameraWatchThread(s);
  // An ending that outlived its bound may still hold the state: it lets go
  // of the camera and its manager now all the same.
  {
    base::MutexLock lock(&s.m_CameraExchangeLock);
    s.m_pDevice.reset();
    s.m_pClientInformation.reset();
  }
  base::MutexLock lock(&s.discovery.m_DiscoveryLock);
  s.discovery.m_pDeviceManager.reset();
}

bool KelvorCameraSession::KcsStartTethering() {
  SessionState& s = *m_pState;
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

bool KelvorCameraSession::KcsEndTethering() { return EndTethering(*m_pState, kEndOfSessionWait); }

bool KelvorCameraSession::KcsDoCapture() {
  SessionState& s = *m_pState;
  s.m_RequestEvents.Set(s.m_IsContinuesReleasingNow.load() ? RequestSendTerminateKelvorCapture
                                                           : RequestSendInitiateKelvorCapture);
  return true;
}

bool KelvorCameraSession::KcsClearCurrentCapturedImageFile() {
  m_pState->m_RequestEvents.Set(RequestSendReceivedKelvorCreatedObject);
  return true;
}

void KelvorCameraSession::KcsShutdown() {
  SessionState& s = *m_pState;
  {
    // First refuse new sessions, so a start racing with the shutdown either
    // finished before (and is ended below) or never happens.
    base::MutexLock lock(&s.m_CameraExchangeLock);
    s.m_ShutDown = true;
  }
  EndTethering(s, kEndOfSessionWait);
  StopCameraWatchThread(s);
}

bool KelvorCameraSession::KcsFinishImageTransfer(std::chrono::milliseconds bound) {
  SessionState& s = *m_pState;
  const auto deadline = s.m_Clock.Now() + bound;
  base::MutexLock lock(&s.m_TransferLock);
  s.m_EndingTransfers = true;
  while (s.m_Transferring && s.m_Clock.WaitUntil(&s.m_TransferDone, &s.m_TransferLock, deadline)) {
  }
  if (!s.m_Transferring) return true;
  s.m_AbandonTransfer = true;
  std::fprintf(stderr,
               "tether_kelvor: the image being downloaded is abandoned: the service ends\n");
  return false;
}

bool KelvorCameraSession::KcsEndTetheringWithin(std::chrono::milliseconds bound) {
  // The exchange may wait for a transfer still reading its data: a thread
  // of its own, which the process exit may leave behind.
  struct Ending {
    base::Mutex lock;
    base::CondVar done;
    bool finished GUARDED_BY(lock) = false;
  };
  auto ending = std::make_shared<Ending>();
  std::shared_ptr<SessionState> s = m_pState;
  try {
    std::thread([ending, s, bound] {
      EndTethering(*s, bound / 5);
      base::MutexLock lock(&ending->lock);
      ending->finished = true;
      ending->done.SignalAll();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  platform::Clock& clock = s->m_Clock;
  const auto deadline = clock.Now() + bound;
  base::MutexLock lock(&ending->lock);
  while (!ending->finished && clock.WaitUntil(&ending->done, &ending->lock, deadline)) {
  }
  if (!ending->finished) {
    std::fprintf(stderr, "tether_kelvor: the camera did not leave vendor mode in time\n");
  }
  return ending->finished;
}

}  // namespace camera_session
