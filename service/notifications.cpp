// Camera events turned into notifications for the plug-in (message id 0), and
// the session's two warnings shown to the user. The callbacks update the
// module state under its lock and send only after releasing it, so a slow
// sender never holds up the pipe thread's readers.
#include <string>

#include "platform/warnings.h"
#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace {

constexpr int32_t kNotificationId = 0;

constexpr const char* kWarningCaption =
    "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
constexpr const char* kMassStorageWarning =
    "Please make sure that the Camera USB connection mode is set to PTP.";
constexpr const char* kFirmwareWarning =
    "Current camera firmware version not supported. Please update to the latest version.";

void Notify(const char* name, AgLuaTETable* table) {
  tether_service::Send(kNotificationId, name, table);
  delete table;
}

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The camera lets go of an image only once the plug-in can no longer miss
// it: its "fileDownloadComplete" is in the plug-in's pipe.
void AcknowledgeWrittenImage() { KcsClearCurrentCapturedImageFile(); }

}  // namespace

void InitKelvorCameraSDKCallbaks() {
  KcsSetWatchCameraStatusCallbackFunc(&KelvorTetherService::WatchCameraStatusCallback);
  KcsSetCapturedImageCallbackFunc(&KelvorTetherService::CapturedImageCallback);
  KcsSetSavedImageFileCallbackFunc(&KelvorTetherService::SavedImageFileCallback);
  KcsSetConnectedCameraRemovedCallbackFunc(&KelvorTetherService::ConnectedCameraRemovedCallback);
  KcsSetRequestStartConnectCameraCallbackFunc(
      &KelvorTetherService::RequestStartConnectCameraCallback);
  KcsSetCreatedImageDataCallbackFunc(&KelvorTetherService::CreatedImageDataCallback);
  KcsSetNotificationCallbackFunc(&KelvorTetherService::KcsNotificationCallback);
}

void KelvorTetherService::WatchCameraStatusCallback(KCS_CAMERA_STATUS* pCameraStatus) {
  if (pCameraStatus == nullptr) return;
  if (!tether_service::CountStatusCallback(*pCameraStatus)) return;
  Notify("cameraSettingsChanged", tether_service::NewCameraSettingsTable(*pCameraStatus));
}

// Registered only because the session transfers new images while a
// captured-image callback is present; the image is announced by the next two.
void KelvorTetherService::CapturedImageCallback(uint32_t) {}

void KelvorTetherService::CreatedImageDataCallback(const char* pPath, bool IsSaveRawAndJpegMode,
                                                   uint32_t NBytes) {
  std::string path = TextOrEmpty(pPath);
  uint32_t capturedId = tether_service::RecordCreatedImage(path, NBytes);
  auto* table = new AgLuaTETable();
  table->Set("capture_id", new AgLuaTENumber(capturedId));
  table->Set("has_sidecar", new AgLuaTENumber(IsSaveRawAndJpegMode ? 1 : 0));
  table->Set("file_name", new AgLuaTEString(path));
  table->Set("file_size", new AgLuaTENumber(NBytes));
  Notify("objectWasAdded", table);
}

void KelvorTetherService::SavedImageFileCallback(const char* pPath, bool, uint32_t NBytes,
                                                 bool FileAccessError) {
  // The plug-in already heard "objectWasAdded"; a file that could not be
  // written is neither announced nor acknowledged to the camera.
  if (FileAccessError) return;
  tether_service::CaptureRecord record = tether_service::RecordSavedImage(pPath, NBytes);
  auto* table = new AgLuaTETable();
  table->Set("capture_id", new AgLuaTENumber(record.capturedId));
  table->Set("file_path", new AgLuaTEString(record.path));
  tether_service::SendThen(kNotificationId, "fileDownloadComplete", table,
                           &AcknowledgeWrittenImage);
  delete table;
}

void KelvorTetherService::ConnectedCameraRemovedCallback() {
  auto* table = new AgLuaTETable();
  table->Set("device_id", new AgLuaTEString(KcsGetCurrentDeviceName()));
  Notify("deviceRemoved", table);
}

void KelvorTetherService::RequestStartConnectCameraCallback() {
  Notify("deviceAdded", cameraInfo(KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::KcsNotificationCallback(EKcsNotificationCode eCode) {
  switch (eCode) {
    case NotifyMassStorageCameraFound:
      platform::ShowWarning(kMassStorageWarning, kWarningCaption);
      break;
    case NotifyFirmwareNotSupported:
      platform::ShowWarning(kFirmwareWarning, kWarningCaption);
      break;
    default:
      break;
  }
}
