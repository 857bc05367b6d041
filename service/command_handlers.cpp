// The operations that answer the plug-in's commands. Each runs on the pipe
// thread; a failed request is not answered.
#include <string>

#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace {

constexpr double kSerialNumber = 999;

// Sends one "ok" reply and frees its table.
void Reply(int32_t messageId, AgLuaTETable* table) {
  tether_service::Send(messageId, "ok", table);
  delete table;
}

AgLuaTETable* CameraNameTable(const char* pCameraName) {
  auto* table = new AgLuaTETable();
  table->Set("camera_name", new AgLuaTEString(pCameraName != nullptr ? pCameraName : ""));
  return table;
}

}  // namespace

KelvorTetherService::KelvorTetherService() { InitKelvorCameraSDKCallbaks(); }

KelvorTetherService::~KelvorTetherService() {}

AgLuaTETable* KelvorTetherService::cameraInfo(const char* pCameraName) {
  const char* name = pCameraName != nullptr ? pCameraName : "";
  auto* table = new AgLuaTETable();
  table->Set("device_id", new AgLuaTEString(name));
  table->Set("name", new AgLuaTEString(name));
  table->Set("serialNumber", new AgLuaTENumber(kSerialNumber));
  return table;
}

void KelvorTetherService::listDevices(int32_t messageId, AgLuaTE*) {
  // None and several supported cameras are alike: nothing to offer.
  if (KcsGetKelvorTetheringDeviceList() != 1) return;
  auto* devices = new AgLuaTETable();
  devices->Set(new AgLuaTENumber(1), cameraInfo(KcsGetCurrentDeviceName().c_str()));
  auto* reply = new AgLuaTETable();
  reply->Set("devices", devices);
  Reply(messageId, reply);
}

void KelvorTetherService::getDeviceInfo(int32_t messageId, AgLuaTE*) {
  Reply(messageId, CameraNameTable(KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::connectDevice(int32_t messageId, AgLuaTE*) {
  if (!KcsStartTethering()) return;
  Reply(messageId, CameraNameTable(KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::disconnectDevice(int32_t, AgLuaTE*) { KcsEndTethering(); }

void KelvorTetherService::doCapture(int32_t, AgLuaTE*) { KcsDoCapture(); }

void KelvorTetherService::downloadThumbnail(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCaptureInfo(int32_t messageId, AgLuaTE*) {
  // Before the first image: no file, so an empty name.
  tether_service::CaptureRecord record = tether_service::CaptureRecordCopy();
  auto* reply = new AgLuaTETable();
  reply->Set("capture_id", new AgLuaTENumber(record.capturedId));
  reply->Set("size", new AgLuaTENumber(record.nBytes));
  reply->Set("szFileName", new AgLuaTEString(record.path));
  Reply(messageId, reply);
}

void KelvorTetherService::startDownload(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCameraSettings(int32_t messageId, AgLuaTE*) {
  Reply(messageId, tether_service::NewCameraSettingsTable(tether_service::CameraStatusCopy()));
}

// The channel ends the session after this command, in order: the image
// under way is finished and announced before the camera leaves vendor mode.
void KelvorTetherService::shutdown(int32_t, AgLuaTE*) {}
