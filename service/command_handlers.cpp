// The operations that answer the plug-in's commands. Each runs on the pipe
// thread; a failed request is not answered.
#include <string>
#include <utility>

#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace {

constexpr double kSerialNumber = 999;

AgLuaTETable* CameraNameTable(const char* pCameraName) {
  auto* table = new AgLuaTETable();
  table->Set("camera_name", new AgLuaTEString(pCameraName != nullptr ? pCameraName : ""));
  return table;
}

}  // namespace

KelvorTetherService::KelvorTetherService(
    tether_service::MessageSink& sink, platform::PortableDeviceManagerFactory deviceManagerFactory,
    platform::Clock& clock, camera_session::SessionSettings settings)
    : m_Sink(sink), m_Session(std::move(deviceManagerFactory), clock, *this, settings) {}

KelvorTetherService::~KelvorTetherService() = default;

// Sends one "ok" reply and frees its table.
void KelvorTetherService::Reply(int32_t messageId, AgLuaTETable* table) {
  m_Sink.SendMessageToClient(messageId, "ok", table);
  delete table;
}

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
  if (m_Session.KcsGetKelvorTetheringDeviceList() != 1) return;
  auto* devices = new AgLuaTETable();
  devices->Set(new AgLuaTENumber(1), cameraInfo(m_Session.KcsGetCurrentDeviceName().c_str()));
  auto* reply = new AgLuaTETable();
  reply->Set("devices", devices);
  Reply(messageId, reply);
}

void KelvorTetherService::getDeviceInfo(int32_t messageId, AgLuaTE*) {
  Reply(messageId, CameraNameTable(m_Session.KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::connectDevice(int32_t messageId, AgLuaTE*) {
  if (!m_Session.KcsStartTethering()) return;
  Reply(messageId, CameraNameTable(m_Session.KcsGetCurrentDeviceName().c_str()));
}

void KelvorTetherService::disconnectDevice(int32_t, AgLuaTE*) { m_Session.KcsEndTethering(); }

void KelvorTetherService::doCapture(int32_t, AgLuaTE*) { m_Session.KcsDoCapture(); }

void KelvorTetherService::downloadThumbnail(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCaptureInfo(int32_t messageId, AgLuaTE*) {
  // Before the first image: no file, so an empty name.
  tether_service::CaptureRecord record = m_State.CaptureRecordCopy();
  auto* reply = new AgLuaTETable();
  reply->Set("capture_id", new AgLuaTENumber(record.capturedId));
  reply->Set("size", new AgLuaTENumber(record.nBytes));
  reply->Set("szFileName", new AgLuaTEString(record.path));
  Reply(messageId, reply);
}

void KelvorTetherService::startDownload(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCameraSettings(int32_t messageId, AgLuaTE*) {
  Reply(messageId, tether_service::NewCameraSettingsTable(m_State.CameraStatusCopy()));
}

// The channel ends the session after this command, in order: the image
// under way is finished and announced before the camera leaves vendor mode.
void KelvorTetherService::shutdown(int32_t, AgLuaTE*) {}
