// The session interface: the callback registry, the start and end of a
// session with their camera exchanges, and the requests to the watch thread.
#include <chrono>
#include <thread>

#include "camera/protocol/camera_operations.h"
#include "camera/session/kcs_testing.h"
#include "camera/session/session_internal.h"

std::shared_ptr<platform::PortableDevice> m_pDevice;
KCS_CAMERA_STATUS m_CameraStatus{};
std::atomic<bool> m_IsContinuesReleasingNow{false};

std::atomic<KcsWatchCameraStatusCallbackFunc> m_pWatchCameraStatusCallbackFunc{nullptr};
std::atomic<KcsCapturedImageCallbackFunc> m_pCapturedImageCallbackFunc{nullptr};
std::atomic<KcsCreatedImageDataCallbackFunc> m_pCreatedImageDataCallbackFunc{nullptr};
std::atomic<KcsSavedImageFileCallbackFunc> m_pSavedImageFileCallbackFunc{nullptr};
std::atomic<KcsConnectedCameraRemovedCallbackFunc> m_pConnectedCameraRemovedCallbackFunc{nullptr};
std::atomic<KcsRequestStartConnectCameraCallbackFunc> m_pRequestStartConnectCameraCallbackFunc{
    nullptr};
std::atomic<KcsNotificationCallbackFunc> m_pNotificationCallbackFunc{nullptr};

std::atomic<bool> m_Connected{false};
RequestEvents m_RequestEvents;
std::mutex m_CameraExchangeLock;

namespace {

// The camera needs these pauses around leaving vendor mode: after the last
// poll, and before it is opened again.
constexpr std::chrono::milliseconds kEndOfSessionWait{1000};

// Guarded by m_CameraExchangeLock.
std::unique_ptr<platform::ClientInformation> m_pClientInformation;
bool m_ShutDown = false;  // KcsShutdown ran: no new session

bool EndTethering(std::chrono::milliseconds wait) {
  bool wasConnected;
  {
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    wasConnected = m_Connected.load();
    if (wasConnected) StopCameraWatchTimer();
  }
  if (wasConnected) {
    std::this_thread::sleep_for(wait);
    {
      std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
      SendSetKelvorVendorMode(false);
    }
    std::this_thread::sleep_for(wait);
  }
  m_Connected = false;
  return true;
}

}  // namespace

void RaiseNotification(EKcsNotificationCode eCode) {
  if (KcsNotificationCallbackFunc notify = m_pNotificationCallbackFunc.load()) notify(eCode);
}

bool KcsStartTethering() {
  bool firmwareNotSupported = false;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    if (m_ShutDown) return false;
    // A session is already open: reopening would strand its timer, and the
    // caller only wants a connected camera.
    if (m_Connected.load()) return true;

    auto clientInformation = std::make_unique<platform::ClientInformation>();
    if (GetClientInformation(clientInformation.get()) != 0) return false;
    m_pClientInformation = std::move(clientInformation);

    std::shared_ptr<platform::PortableDevice> device;
    const bool opened = OpenCurrentDevice(*m_pClientInformation, &device);
    m_pDevice = device;  // an unopened start leaves no device to talk to
    if (opened && IsTargetCamera(&firmwareNotSupported) && SendSetKelvorVendorMode(true) == 0) {
      if (CreateThreadForCameraWatch() && StartCameraWatchTimer()) {
        m_Connected = true;
        started = true;
        RetryCreatedObjectSoon();  // the camera may still hold an object for us
      } else {
        // Nothing would serve the session: leave the camera as it was found.
        StopCameraWatchTimer();
        SendSetKelvorVendorMode(false);
      }
    }
  }
  if (firmwareNotSupported) RaiseNotification(NotifyFirmwareNotSupported);
  return started;
}

bool KcsEndTethering() { return EndTethering(kEndOfSessionWait); }

bool KcsDoCapture() {
  m_RequestEvents.Set(m_IsContinuesReleasingNow.load() ? RequestSendTerminateKelvorCapture
                                                       : RequestSendInitiateKelvorCapture);
  return true;
}

bool KcsClearCurrentCapturedImageFile() {
  m_RequestEvents.Set(RequestSendReceivedKelvorCreatedObject);
  return true;
}

void KcsSetWatchCameraStatusCallbackFunc(KcsWatchCameraStatusCallbackFunc pFunc) {
  m_pWatchCameraStatusCallbackFunc = pFunc;
}
void KcsSetCapturedImageCallbackFunc(KcsCapturedImageCallbackFunc pFunc) {
  m_pCapturedImageCallbackFunc = pFunc;
}
void KcsSetCreatedImageDataCallbackFunc(KcsCreatedImageDataCallbackFunc pFunc) {
  m_pCreatedImageDataCallbackFunc = pFunc;
}
void KcsSetSavedImageFileCallbackFunc(KcsSavedImageFileCallbackFunc pFunc) {
  m_pSavedImageFileCallbackFunc = pFunc;
}
void KcsSetConnectedCameraRemovedCallbackFunc(KcsConnectedCameraRemovedCallbackFunc pFunc) {
  m_pConnectedCameraRemovedCallbackFunc = pFunc;
}
void KcsSetRequestStartConnectCameraCallbackFunc(KcsRequestStartConnectCameraCallbackFunc pFunc) {
  m_pRequestStartConnectCameraCallbackFunc = pFunc;
}
void KcsSetNotificationCallbackFunc(KcsNotificationCallbackFunc pFunc) {
  m_pNotificationCallbackFunc = pFunc;
}

void KcsShutdown() {
  {
    // First refuse new sessions, so a start racing with the shutdown either
    // finished before (and is ended below) or never happens.
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    m_ShutDown = true;
  }
  EndTethering(kEndOfSessionWait);
  StopCameraWatchThread();
}

void KcsResetForTesting() {
  EndTethering(std::chrono::milliseconds(0));
  StopCameraWatchThread();
  {
    std::lock_guard<std::mutex> lock(m_CameraExchangeLock);
    m_pDevice.reset();
    m_pClientInformation.reset();
    m_ShutDown = false;
  }
  ResetCameraWatchState();
  ResetDiscoveryState();
  ResetImageTransferState();
  m_CameraStatus = KCS_CAMERA_STATUS{};
  m_IsContinuesReleasingNow = false;
  m_Connected = false;
  KcsSetWatchCameraStatusCallbackFunc(nullptr);
  KcsSetCapturedImageCallbackFunc(nullptr);
  KcsSetCreatedImageDataCallbackFunc(nullptr);
  KcsSetSavedImageFileCallbackFunc(nullptr);
  KcsSetConnectedCameraRemovedCallbackFunc(nullptr);
  KcsSetRequestStartConnectCameraCallbackFunc(nullptr);
  KcsSetNotificationCallbackFunc(nullptr);
}

bool KcsIsConnectedForTesting() { return m_Connected.load(); }
int KcsWatchThreadsCreatedForTesting() { return CameraWatchThreadsCreated(); }
