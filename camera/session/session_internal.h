// State and functions that the camera session's files share. Nothing outside
// camera/session includes this header.
#ifndef TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_
#define TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "camera/session/kcs.h"
#include "camera/session/request_events.h"
#include "camera/session/session_state.h"
#include "platform/portable_devices.h"

// --- session.cpp ---
// The seven callback slots; empty until a setter fills them.
extern std::atomic<KcsWatchCameraStatusCallbackFunc> m_pWatchCameraStatusCallbackFunc;
extern std::atomic<KcsCapturedImageCallbackFunc> m_pCapturedImageCallbackFunc;
extern std::atomic<KcsCreatedImageDataCallbackFunc> m_pCreatedImageDataCallbackFunc;
extern std::atomic<KcsSavedImageFileCallbackFunc> m_pSavedImageFileCallbackFunc;
extern std::atomic<KcsConnectedCameraRemovedCallbackFunc> m_pConnectedCameraRemovedCallbackFunc;
extern std::atomic<KcsRequestStartConnectCameraCallbackFunc>
    m_pRequestStartConnectCameraCallbackFunc;
extern std::atomic<KcsNotificationCallbackFunc> m_pNotificationCallbackFunc;

// A session is open.
extern std::atomic<bool> m_Connected;
// The four request events of the watch thread.
extern RequestEvents m_RequestEvents;
// Serialises every camera exchange of the session: the start and the end of a
// session on the pipe thread, and each step of the watch thread. It also
// guards m_pDevice, m_pClientInformation, the watch thread's handle and the
// start and stop of the poll timer, so the watch thread never sees a
// half-replaced device and a session's start never interleaves with the
// camera-lost path.
extern std::mutex m_CameraExchangeLock;

void RaiseNotification(EKcsNotificationCode eCode);

// --- discovery.cpp ---
// Opens the current camera of the last enumeration. False when no
// enumeration has found a camera or the open fails.
bool OpenCurrentDevice(const platform::ClientInformation& clientInformation,
                       std::shared_ptr<platform::PortableDevice>* device);
// Model and firmware test of m_pDevice. *pFirmwareNotSupported tells the
// caller to raise NotifyFirmwareNotSupported (after releasing its locks).
// REQUIRES: m_CameraExchangeLock held.
bool IsTargetCamera(bool* pFirmwareNotSupported);
platform::HResult GetClientInformation(platform::ClientInformation* clientInformation);
void ResetDiscoveryState();

// --- camera_watch.cpp ---
// REQUIRES for the three: m_CameraExchangeLock held.
bool CreateThreadForCameraWatch();
bool StartCameraWatchTimer();
void StopCameraWatchTimer();
// Ends the watch thread in order and waits for it (no-op when not running).
void StopCameraWatchThread();
// Threads created so far, for tests.
int CameraWatchThreadsCreated();
void ResetCameraWatchState();

// --- image_transfer.cpp ---
// The capture download of the object that m_CameraStatus announces; on the
// watch thread, without m_CameraExchangeLock held.
void RunCaptureDownload();
void ResetImageTransferState();

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_
