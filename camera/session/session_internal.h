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
// The steps of the transfer of the object that m_CameraStatus announces; on
// the watch thread, without m_CameraExchangeLock held (each exchange takes
// it). A failed exchange gives its result, and the response code when the
// exchange got one.
//
// Reads the object's information and names its file; true when it arrived
// whole and the camera answered OK.
bool ReadCreatedObjectInfo(platform::HResult* result, uint32_t* response);
// The created-image-data callback: the file's name and size are known.
void AnnounceCreatedObject();
enum class EDownloadResult {
  kSaved,           // the file is on disk, whole
  kDownloadFailed,  // the data did not arrive whole; no file was written
  kWriteFailed,     // the data arrived but the file could not be written
};
EDownloadResult DownloadCreatedObject(platform::HResult* result, uint32_t* response);
// The saved-image-file callback, with the write's outcome.
void ReportSavedObject();
void ResetImageTransferState();

// --- pending_object.cpp ---
// The created object the camera reports is done only once its file is on
// disk and the camera accepted its acknowledgment; until then every later
// poll may try again, with a growing pause. Watch thread only, except
// RetryCreatedObjectSoon.
//
// After a step of an open session: starts or goes on with the transfer of
// the object m_CameraStatus reports. Without m_CameraExchangeLock held.
void ServeCreatedObject();
// The acknowledgment request: acknowledges the object whose file is on disk;
// sends nothing when there is none. REQUIRES: m_CameraExchangeLock held.
void AcknowledgeCreatedObject();
// A new session: the next poll tries again at once. Any thread.
void RetryCreatedObjectSoon();
void ResetPendingObjectState();

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_INTERNAL_H_
