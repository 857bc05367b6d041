/*
 * Keeps the settings copy and the latest image's record behind one lock. Each public method holds
 * it for its whole body, so an image's id, size and path are changed and copied out together.
 */
#include "service/service_state.h"

namespace tether_service {

CaptureRecord ServiceState::RecordOf() {
  CaptureRecord record;
  record.capturedId = m_CapturedID;
  record.nBytes = m_NBytes;
  // The pointer is null only until the first image is recorded; the path then stays empty.
  record.hasPath = m_pSavedImageFilePath != nullptr;
  if (record.hasPath) record.path = *m_pSavedImageFilePath;
  return record;
}

bool ServiceState::CountStatusCallback(const KCS_CAMERA_STATUS& status) {
  base::MutexLock lock(&m_ServiceStateLock);
  // Reports one to nine are counted and their status dropped; the tenth is stored and restarts the
  // count.
  if (++m_StatusCount != kRefreshInterval) return false;
  m_StatusCount = 0;
  m_CameraStatus = status;
  return true;
}

KCS_CAMERA_STATUS ServiceState::CameraStatusCopy() {
  base::MutexLock lock(&m_ServiceStateLock);
  return m_CameraStatus;
}

uint32_t ServiceState::RecordCreatedImage(const std::string& path, uint32_t nBytes) {
  base::MutexLock lock(&m_ServiceStateLock);
  m_pSavedImageFilePath = std::make_unique<std::string>(path);
  m_NBytes = nBytes;
  // Incremented before it is returned, so the first image gets id 1 and 0 means none yet.
  return ++m_CapturedID;
}

CaptureRecord ServiceState::RecordSavedImage(const char* path, uint32_t nBytes) {
  base::MutexLock lock(&m_ServiceStateLock);
  // A name taken since the announcement gives the file another one.
  if (path != nullptr) m_pSavedImageFilePath = std::make_unique<std::string>(path);
  m_NBytes = nBytes;
  return RecordOf();
}

CaptureRecord ServiceState::CaptureRecordCopy() {
  base::MutexLock lock(&m_ServiceStateLock);
  return RecordOf();
}

}  // namespace tether_service
