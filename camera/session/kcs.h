// The camera session: the one module that owns the supported camera. Its
// public face is the Kcs functions and a registry of seven callbacks; its
// state is one record of the module that lives for the life of the process.
//
// Threads: the pipe thread calls the list, start and end functions; the main
// thread calls the device-change hook; the camera watch thread raises every
// callback except the request-start-connect and notification callbacks.
#ifndef TETHER_KELVOR_CAMERA_SESSION_KCS_H_
#define TETHER_KELVOR_CAMERA_SESSION_KCS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "camera/protocol/kcs_records.h"

enum EKcsNotificationCode : int32_t {
  NotifyMassStorageCameraFound = 0,
  NotifyFirmwareNotSupported = 1,
};

typedef void (*KcsWatchCameraStatusCallbackFunc)(KCS_CAMERA_STATUS* pCameraStatus);
typedef void (*KcsCapturedImageCallbackFunc)(uint32_t PtpObjectHandleID);
typedef void (*KcsCreatedImageDataCallbackFunc)(const char* pPath, bool IsSaveRawAndJpegMode,
                                                uint32_t NBytes);
typedef void (*KcsSavedImageFileCallbackFunc)(const char* pPath, bool IsSaveRawAndJpegMode,
                                              uint32_t NBytes, bool FileAccessError);
typedef void (*KcsConnectedCameraRemovedCallbackFunc)();
typedef void (*KcsRequestStartConnectCameraCallbackFunc)();
typedef void (*KcsNotificationCallbackFunc)(EKcsNotificationCode eCode);

// Enumerates afresh; returns the number of supported cameras found and may
// raise NotifyMassStorageCameraFound on the calling thread.
uint32_t KcsGetKelvorTetheringDeviceList();
// A copy of the current camera record's DeviceName, taken under the
// discovery lock: an enumeration on another thread may rewrite the record.
// Empty before any camera was found.
std::string KcsGetCurrentDeviceName();
// Opens the current camera, switches it into vendor mode and starts polling.
bool KcsStartTethering();
// Stops polling and switches the camera out of vendor mode (about two
// seconds) when a session is open. Always true.
bool KcsEndTethering();
// Asks the watch thread to release, or to end a continuous or bulb release.
bool KcsDoCapture();
// Asks the watch thread to acknowledge the current created object; it does
// so only once that object's file is on disk.
bool KcsClearCurrentCapturedImageFile();
// The device-change hook: called on the main thread for every change of
// the set of attached devices, and on the watch thread when a camera that
// stopped answering answers again after a reset.
void KcsOnChangedUsbDevicesConnect();
// The safety net under the device-change hook, on the main thread: while no
// session is open, a fresh list of the attached devices that differs from
// the last enumeration's is handled as a device change.
void KcsCheckForMissedDeviceChange();

void KcsSetWatchCameraStatusCallbackFunc(KcsWatchCameraStatusCallbackFunc pFunc);
void KcsSetCapturedImageCallbackFunc(KcsCapturedImageCallbackFunc pFunc);
void KcsSetCreatedImageDataCallbackFunc(KcsCreatedImageDataCallbackFunc pFunc);
void KcsSetSavedImageFileCallbackFunc(KcsSavedImageFileCallbackFunc pFunc);
void KcsSetConnectedCameraRemovedCallbackFunc(KcsConnectedCameraRemovedCallbackFunc pFunc);
void KcsSetRequestStartConnectCameraCallbackFunc(KcsRequestStartConnectCameraCallbackFunc pFunc);
void KcsSetNotificationCallbackFunc(KcsNotificationCallbackFunc pFunc);

// Ends an open session and stops the watch thread in order; called once at
// process exit.
void KcsShutdown();

// The way out, before the last messages go to the plug-in: no new image is
// started, and the one being downloaded is finished within bound (its
// saved-image callback has run) or abandoned: it writes nothing more, its
// temporary file is removed, and it is neither reported nor acknowledged.
// True when none is left running. Any thread.
bool KcsFinishImageTransfer(std::chrono::milliseconds bound);
// KcsEndTethering for a plug-in that is gone: shorter pauses, and given up
// (false, said on stderr) when the camera is not out of vendor mode within
// bound. Any thread.
bool KcsEndTetheringWithin(std::chrono::milliseconds bound);

#endif  // TETHER_KELVOR_CAMERA_SESSION_KCS_H_
