// The operations that answer the plug-in's commands. Each runs on the pipe
// thread; a failed request is not answered.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "channel/channel.h"
#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace tether_service {

std::mutex m_ServiceStateLock;
KCS_CAMERA_STATUS m_CameraStatus{};
int32_t count = 0;
uint32_t m_CapturedID = 0;
std::unique_ptr<std::string> m_pSavedImageFilePath;
uint32_t m_NBytes = 0;

namespace {
std::atomic<MessageSink> m_MessageSink{nullptr};
}  // namespace

void Send(int32_t messageId, const char* messageType, const AgLuaTE* messageData) {
  MessageSink sink = m_MessageSink.load();
  if (sink != nullptr) {
    sink(messageId, messageType, messageData);
  } else {
    SendMessageToClient(messageId, messageType, messageData);
  }
}

void SetMessageSinkForTesting(MessageSink sink) { m_MessageSink.store(sink); }

void ResetStateForTesting() {
  std::lock_guard<std::mutex> lock(m_ServiceStateLock);
  m_CameraStatus = KCS_CAMERA_STATUS{};
  count = 0;
  m_CapturedID = 0;
  m_pSavedImageFilePath.reset();
  m_NBytes = 0;
}

}  // namespace tether_service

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
  devices->Set(new AgLuaTENumber(1), cameraInfo(KcsGetCurrentDeviceName()));
  auto* reply = new AgLuaTETable();
  reply->Set("devices", devices);
  Reply(messageId, reply);
}

void KelvorTetherService::getDeviceInfo(int32_t messageId, AgLuaTE*) {
  Reply(messageId, CameraNameTable(KcsGetCurrentDeviceName()));
}

void KelvorTetherService::connectDevice(int32_t messageId, AgLuaTE*) {
  if (!KcsStartTethering()) return;
  Reply(messageId, CameraNameTable(KcsGetCurrentDeviceName()));
}

void KelvorTetherService::disconnectDevice(int32_t, AgLuaTE*) { KcsEndTethering(); }

void KelvorTetherService::doCapture(int32_t, AgLuaTE*) { KcsDoCapture(); }

void KelvorTetherService::downloadThumbnail(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCaptureInfo(int32_t messageId, AgLuaTE*) {
  uint32_t capturedId;
  uint32_t nBytes;
  std::string path;  // before the first image: no file, so an empty name
  {
    std::lock_guard<std::mutex> lock(tether_service::m_ServiceStateLock);
    capturedId = tether_service::m_CapturedID;
    nBytes = tether_service::m_NBytes;
    if (tether_service::m_pSavedImageFilePath) path = *tether_service::m_pSavedImageFilePath;
  }
  auto* reply = new AgLuaTETable();
  reply->Set("capture_id", new AgLuaTENumber(capturedId));
  reply->Set("size", new AgLuaTENumber(nBytes));
  reply->Set("szFileName", new AgLuaTEString(path));
  Reply(messageId, reply);
}

void KelvorTetherService::startDownload(int32_t, AgLuaTE*) {}

void KelvorTetherService::getCameraSettings(int32_t messageId, AgLuaTE*) {
  KCS_CAMERA_STATUS status;
  {
    std::lock_guard<std::mutex> lock(tether_service::m_ServiceStateLock);
    status = tether_service::m_CameraStatus;
  }
  Reply(messageId, tether_service::NewCameraSettingsTable(status));
}

void KelvorTetherService::shutdown(int32_t, AgLuaTE*) { KcsEndTethering(); }
