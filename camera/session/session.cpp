// Placeholder until the camera session lands.
#include "camera/session/kcs.h"
#include "camera/session/session_state.h"

std::shared_ptr<platform::PortableDevice> m_pDevice;
KCS_CAMERA_STATUS m_CameraStatus{};
std::atomic<bool> m_IsContinuesReleasingNow{false};

static KCS_DEVICE_INFO m_DeviceInfo[32];

uint32_t KcsGetKelvorTetheringDeviceList() { return 0; }
const char* KcsGetCurrentDeviceName() { return m_DeviceInfo[0].DeviceName; }
bool KcsStartTethering() { return false; }
bool KcsEndTethering() { return true; }
bool KcsDoCapture() { return true; }
bool KcsClearCurrentCapturedImageFile() { return true; }
void KcsOnChangedUsbDevicesConnect() {}
void KcsSetWatchCameraStatusCallbackFunc(KcsWatchCameraStatusCallbackFunc) {}
void KcsSetCapturedImageCallbackFunc(KcsCapturedImageCallbackFunc) {}
void KcsSetCreatedImageDataCallbackFunc(KcsCreatedImageDataCallbackFunc) {}
void KcsSetSavedImageFileCallbackFunc(KcsSavedImageFileCallbackFunc) {}
void KcsSetConnectedCameraRemovedCallbackFunc(KcsConnectedCameraRemovedCallbackFunc) {}
void KcsSetRequestStartConnectCameraCallbackFunc(KcsRequestStartConnectCameraCallbackFunc) {}
void KcsSetNotificationCallbackFunc(KcsNotificationCallbackFunc) {}
void KcsShutdown() {}
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t*, uint32_t) {}
void ReceivedGetObjectInfoDataBlockCallback(uint8_t*, uint32_t) {}
void ReceivedGetObjectDataBlockCallback(uint8_t*, uint32_t) {}
void ReceivedGetAllConditionDataBlockCallback(uint8_t*, uint32_t) {}
