#include "service/service_state.h"

#include <atomic>
#include <memory>

#include "base/mutex.h"
#include "service/kelvor_tether_service.h"

namespace tether_service {

namespace {

struct ServiceState {
  base::Mutex m_ServiceStateLock;
  KCS_CAMERA_STATUS m_CameraStatus GUARDED_BY(m_ServiceStateLock){};  // the last refresh
  int32_t count GUARDED_BY(m_ServiceStateLock) = 0;                   // status callbacks since then
  uint32_t m_CapturedID GUARDED_BY(m_ServiceStateLock) = 0;
  // The path of the latest announced image, copied: the session reuses its
  // buffer for the next image while the pipe thread may be reading this one.
  std::unique_ptr<std::string> m_pSavedImageFilePath GUARDED_BY(m_ServiceStateLock);
  uint32_t m_NBytes GUARDED_BY(m_ServiceStateLock) = 0;
  // Set at start-up before any thread sends; atomic so a test may swap it.
  std::atomic<MessageSink> m_MessageSink{nullptr};
};

// Never destroyed: the process ends with threads still running.
ServiceState& State() {
  static ServiceState* state = new ServiceState();
  return *state;
}

CaptureRecord RecordOf(const ServiceState& state)
    EXCLUSIVE_LOCKS_REQUIRED(state.m_ServiceStateLock) {
  CaptureRecord record;
  record.capturedId = state.m_CapturedID;
  record.nBytes = state.m_NBytes;
  record.hasPath = state.m_pSavedImageFilePath != nullptr;
  if (record.hasPath) record.path = *state.m_pSavedImageFilePath;
  return record;
}

}  // namespace

void SetMessageSink(MessageSink sink) { State().m_MessageSink.store(sink); }

void Send(int32_t messageId, const char* messageType, const AgLuaTE* messageData) {
  SendThen(messageId, messageType, messageData, nullptr);
}

void SendThen(int32_t messageId, const char* messageType, const AgLuaTE* messageData,
              void (*afterWritten)()) {
  if (MessageSink sink = State().m_MessageSink.load()) {
    sink(messageId, messageType, messageData, afterWritten);
  }
}

bool CountStatusCallback(const KCS_CAMERA_STATUS& status) {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  if (++state.count != kRefreshInterval) return false;
  state.count = 0;
  state.m_CameraStatus = status;
  return true;
}

KCS_CAMERA_STATUS CameraStatusCopy() {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  return state.m_CameraStatus;
}

uint32_t RecordCreatedImage(const std::string& path, uint32_t nBytes) {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  state.m_pSavedImageFilePath = std::make_unique<std::string>(path);
  state.m_NBytes = nBytes;
  return ++state.m_CapturedID;
}

CaptureRecord RecordSavedImage(const char* path, uint32_t nBytes) {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  // A name taken since the announcement gives the file another one.
  if (path != nullptr) state.m_pSavedImageFilePath = std::make_unique<std::string>(path);
  state.m_NBytes = nBytes;
  return RecordOf(state);
}

CaptureRecord CaptureRecordCopy() {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  return RecordOf(state);
}

void ResetState() {
  ServiceState& state = State();
  base::MutexLock lock(&state.m_ServiceStateLock);
  state.m_CameraStatus = KCS_CAMERA_STATUS{};
  state.count = 0;
  state.m_CapturedID = 0;
  state.m_pSavedImageFilePath.reset();
  state.m_NBytes = 0;
}

}  // namespace tether_service
