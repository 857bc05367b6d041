// The tether service: the operations that answer the plug-in's commands
// (named exactly like the commands), the callbacks that turn camera events
// into notifications, and the formatting of exposure values.
#ifndef TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_
#define TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_

#include <cstdint>
#include <string>

#include "camera/session/kcs.h"
#include "values/ag_lua_te.h"

class KelvorTetherService {
 public:
  // Registers the camera-session callbacks.
  KelvorTetherService();
  ~KelvorTetherService();

  void listDevices(int32_t messageId, AgLuaTE* message);
  void getDeviceInfo(int32_t messageId, AgLuaTE* message);
  void connectDevice(int32_t messageId, AgLuaTE* message);
  void disconnectDevice(int32_t messageId, AgLuaTE* message);
  void doCapture(int32_t messageId, AgLuaTE* message);
  void downloadThumbnail(int32_t messageId, AgLuaTE* message);
  void getCaptureInfo(int32_t messageId, AgLuaTE* message);
  void startDownload(int32_t messageId, AgLuaTE* message);
  void getCameraSettings(int32_t messageId, AgLuaTE* message);
  void shutdown(int32_t messageId, AgLuaTE* message);

  // { "device_id" → name, "name" → name, "serialNumber" → 999 }, owned by
  // the caller.
  static AgLuaTETable* cameraInfo(const char* pCameraName);
  static std::string GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator);

  static void WatchCameraStatusCallback(KCS_CAMERA_STATUS* pCameraStatus);
  static void CapturedImageCallback(uint32_t PtpObjectHandleID);
  static void SavedImageFileCallback(const char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                                     bool FileAccessError);
  static void ConnectedCameraRemovedCallback();
  static void RequestStartConnectCameraCallback();
  static void CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                       uint32_t NBytes);
  static void KcsNotificationCallback(EKcsNotificationCode eCode);
};

void InitKelvorCameraSDKCallbaks();

namespace tether_service {
// Where every reply and notification of the service goes; installed once at
// start-up (the channel's queue), or by a test. The receiver does not take
// ownership of messageData, which may be null (sent as nil). afterWritten,
// when not null, is to run once the message has reached the plug-in's pipe,
// and never when it does not.
typedef void (*MessageSink)(int32_t messageId, const char* messageType, const AgLuaTE* messageData,
                            void (*afterWritten)());
void SetMessageSink(MessageSink sink);
}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_
