// Session reports turned into notifications for the plug-in (message id 0),
// and the session's two warnings shown to the user. The reports update the
// service state under its lock and send only after releasing it, so a slow
// sender never holds up the pipe thread's readers.
#include <string>

#include "platform/warnings.h"
#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace tether_service {

namespace {

constexpr int32_t kNotificationId = 0;

constexpr const char* kWarningCaption =
    "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
constexpr const char* kMassStorageWarning =
    "Please make sure that the Camera USB connection mode is set to PTP.";
constexpr const char* kFirmwareWarning =
    "Current camera firmware version not supported. Please update to the latest version.";

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void KelvorTetherService::Notify(const char* name, values::AgLuaTETable* table) {
  sink_.SendMessageToClient(kNotificationId, name, table);
  delete table;
}

void KelvorTetherService::WatchCameraStatusCallback(
    const camera_protocol::KCS_CAMERA_STATUS& status) {
  if (!state_.CountStatusCallback(status)) return;
  Notify("cameraSettingsChanged", tether_service::NewCameraSettingsTable(status));
}

// The image is announced by the next two reports.
void KelvorTetherService::CapturedImageCallback(uint32_t) {}

void KelvorTetherService::CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                                   uint32_t NBytes) {
  std::string path = TextOrEmpty(pPath);
  uint32_t capturedId = state_.RecordCreatedImage(path, NBytes);
  auto* table = new values::AgLuaTETable();
  table->Set("capture_id", new values::AgLuaTENumber(capturedId));
  table->Set("has_sidecar", new values::AgLuaTENumber(IsSaveRawAndJpegMode ? 1 : 0));
  table->Set("file_name", new values::AgLuaTEString(path));
  table->Set("file_size", new values::AgLuaTENumber(NBytes));
  Notify("objectWasAdded", table);
}

void KelvorTetherService::SavedImageFileCallback(
    const char* pPath, bool, uint32_t NBytes, bool FileAccessError,
    const camera_session::ImageAcknowledgment& acknowledgment) {
  // The plug-in already heard "objectWasAdded"; a file that could not be
  // written is neither announced nor acknowledged to the camera.
  if (FileAccessError) return;
  tether_service::CaptureRecord record = state_.RecordSavedImage(pPath, NBytes);
  auto* table = new values::AgLuaTETable();
  table->Set("capture_id", new values::AgLuaTENumber(record.capturedId));
  table->Set("file_path", new values::AgLuaTEString(record.path));
  sink_.SendMessageToClientThen(kNotificationId, "fileDownloadComplete", table,
                                [acknowledgment] { acknowledgment.Send(); });
  delete table;
}

void KelvorTetherService::ConnectedCameraRemovedCallback() {
  auto* table = new values::AgLuaTETable();
  table->Set("device_id", new values::AgLuaTEString(session_.KcsGetCurrentDeviceName()));
  Notify("deviceRemoved", table);
}

void KelvorTetherService::RequestStartConnectCameraCallback() {
  Notify("deviceAdded", cameraInfo(session_.KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::KcsNotificationCallback(camera_session::EKcsNotificationCode eCode) {
  switch (eCode) {
    case camera_session::NotifyMassStorageCameraFound:
      platform::ShowWarning(kMassStorageWarning, kWarningCaption);
      break;
    case camera_session::NotifyFirmwareNotSupported:
      platform::ShowWarning(kFirmwareWarning, kWarningCaption);
      break;
    default:
      break;
  }
}

}  // namespace tether_service
