// The tether service: the operations that answer the plug-in's commands
// (named exactly like the commands), the session reports it turns into
// notifications, and the formatting of exposure values. It owns the camera
// session it drives, which reports back to it, and its state; it sends
// through the sink it is given.
#ifndef TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_
#define TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_

#include <cstdint>
#include <string>

#include "camera/session/kcs.h"
#include "camera/session/session_listener.h"
#include "service/message_sink.h"
#include "service/service_state.h"
#include "values/ag_lua_te.h"

namespace tether_service {

class KelvorTetherService final : public camera_session::SessionListener {
 public:
  // The sink and the clock must outlive the service.
  KelvorTetherService(tether_service::MessageSink& sink,
                      platform::PortableDeviceManagerFactory deviceManagerFactory,
                      platform::Clock& clock, camera_session::SessionSettings settings = {});
  ~KelvorTetherService() override;

  void listDevices(int32_t messageId, values::AgLuaTE* message);
  void getDeviceInfo(int32_t messageId, values::AgLuaTE* message);
  void connectDevice(int32_t messageId, values::AgLuaTE* message);
  void disconnectDevice(int32_t messageId, values::AgLuaTE* message);
  void doCapture(int32_t messageId, values::AgLuaTE* message);
  void downloadThumbnail(int32_t messageId, values::AgLuaTE* message);
  void getCaptureInfo(int32_t messageId, values::AgLuaTE* message);
  void startDownload(int32_t messageId, values::AgLuaTE* message);
  void getCameraSettings(int32_t messageId, values::AgLuaTE* message);
  void shutdown(int32_t messageId, values::AgLuaTE* message);

  // { "device_id" → name, "name" → name, "serialNumber" → 999 }, owned by
  // the caller.
  static values::AgLuaTETable* cameraInfo(const char* pCameraName);
  std::string GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator);

  // camera_session::SessionListener.
  void WatchCameraStatusCallback(const camera_protocol::KCS_CAMERA_STATUS& status) override;
  // Every created image is downloaded and announced.
  bool ReceivesCapturedImages() const override { return true; }
  void CapturedImageCallback(uint32_t PtpObjectHandleID) override;
  void CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                uint32_t NBytes) override;
  // Acknowledges the image once its "fileDownloadComplete" is in the
  // plug-in's pipe: the plug-in can no longer miss it then.
  void SavedImageFileCallback(const char* pPath, bool IsSaveRawAndJpegMode, uint32_t NBytes,
                              bool FileAccessError,
                              const camera_session::ImageAcknowledgment& acknowledgment) override;
  void ConnectedCameraRemovedCallback() override;
  void RequestStartConnectCameraCallback() override;
  void KcsNotificationCallback(camera_session::EKcsNotificationCode eCode) override;

  // The session the service drives; the channel ends it at the way out and
  // the host window hands it device changes.
  camera_session::KelvorCameraSession& Session() { return session_; }

 private:
  void Reply(int32_t messageId, values::AgLuaTETable* table);
  void Notify(const char* name, values::AgLuaTETable* table);

  tether_service::MessageSink& sink_;
  tether_service::ServiceState state_;
  // Last, so that it ends (and stops reporting) before the rest goes.
  camera_session::KelvorCameraSession session_;
};

}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_KELVOR_TETHER_SERVICE_H_
