// The operations that answer the plug-in's commands. Each runs on the pipe
// thread; a failed request is not answered.
#include <string>
#include <utility>

#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace tether_service {

namespace {

constexpr double kSerialNumber = 999;

values::AgLuaTETable* CameraNameTable(const char* pCameraName) {
  auto* table = new values::AgLuaTETable();
  table->Set("camera_name", new values::AgLuaTEString(pCameraName != nullptr ? pCameraName : ""));
  return table;
}

}  // namespace

KelvorTetherService::KelvorTetherService(
    tether_service::MessageSink& sink, platform::PortableDeviceManagerFactory deviceManagerFactory,
    platform::Clock& clock, camera_session::SessionSettings settings)
    : sink_(sink), session_(std::move(deviceManagerFactory), clock, *this, settings) {}

KelvorTetherService::~KelvorTetherService() = default;

// Sends one "ok" reply and frees its table.
void KelvorTetherService::Reply(int32_t messageId, values::AgLuaTETable* table) {
  sink_.SendMessageToClient(messageId, "ok", table);
  delete table;
}

values::AgLuaTETable* KelvorTetherService::cameraInfo(const char* pCameraName) {
  const char* name = pCameraName != nullptr ? pCameraName : "";
  auto* table = new values::AgLuaTETable();
  table->Set("device_id", new values::AgLuaTEString(name));
  table->Set("name", new values::AgLuaTEString(name));
  table->Set("serialNumber", new values::AgLuaTENumber(kSerialNumber));
  return table;
}

void KelvorTetherService::listDevices(int32_t messageId, values::AgLuaTE*) {
  // None and several supported cameras are alike: nothing to offer.
  if (session_.KcsGetKelvorTetheringDeviceList() != 1) return;
  auto* devices = new values::AgLuaTETable();
  devices->Set(new values::AgLuaTENumber(1),
               cameraInfo(session_.KcsGetCurrentDeviceName().c_str()));
  auto* reply = new values::AgLuaTETable();
  reply->Set("devices", devices);
  Reply(messageId, reply);
}

void KelvorTetherService::getDeviceInfo(int32_t messageId, values::AgLuaTE*) {
  Reply(messageId, CameraNameTable(session_.KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::connectDevice(int32_t messageId, values::AgLuaTE*) {
  if (!session_.KcsStartTethering()) return;
  Reply(messageId, CameraNameTable(session_.KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::disconnectDevice(int32_t, values::AgLuaTE*) {
  session_.KcsEndTethering();
}

void KelvorTetherService::doCapture(int32_t, values::AgLuaTE*) { session_.KcsDoCapture(); }

void KelvorTetherService::downloadThumbnail(int32_t, values::AgLuaTE*) {}

void KelvorTetherService::getCaptureInfo(int32_t messageId, values::AgLuaTE*) {
  // Before the first image: no file, so an empty name.
  tether_service::CaptureRecord record = state_.CaptureRecordCopy();
  auto* reply = new values::AgLuaTETable();
  reply->Set("capture_id", new values::AgLuaTENumber(record.capturedId));
  reply->Set("size", new values::AgLuaTENumber(record.nBytes));
  reply->Set("szFileName", new values::AgLuaTEString(record.path));
  Reply(messageId, reply);
}

void KelvorTetherService::startDownload(int32_t, values::AgLuaTE*) {}

void KelvorTetherService::getCameraSettings(int32_t messageId, values::AgLuaTE*) {
  Reply(messageId, tether_service::NewCameraSettingsTable(state_.CameraStatusCopy()));
}

// The channel ends the session after this command, in order: the image
// under way is finished and announced before the camera leaves vendor mode.
void KelvorTetherService::shutdown(int32_t, values::AgLuaTE*) {}

}  // namespace tether_service
