// The tether service's state, shared by its command handlers and its
// session reports: the copy of the last status refresh and the record of the
// latest announced image. The watch thread writes it and the pipe thread
// reads it; every method takes the state's lock and hands out whole copies,
// so a reader sees one whole refresh. Nothing outside service/ includes this.
#ifndef TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
#define TETHER_KELVOR_SERVICE_SERVICE_STATE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "camera/protocol/kcs_records.h"
#include "values/ag_lua_te.h"

namespace tether_service {

// Status reports per refresh of the settings copy.
constexpr int32_t kRefreshInterval = 10;

struct CaptureRecord {
  uint32_t capturedId = 0;  // images announced since the service started
  uint32_t nBytes = 0;
  bool hasPath = false;  // false until the first image is announced
  std::string path;
};

class ServiceState {
 public:
  // Counts one status report; every kRefreshInterval-th replaces the copy
  // with status and returns true.
  bool CountStatusCallback(const KCS_CAMERA_STATUS& status);
  KCS_CAMERA_STATUS CameraStatusCopy();

  // Records the announcement of a new image; returns its capture id.
  uint32_t RecordCreatedImage(const std::string& path, uint32_t nBytes);
  // Records the saved path (null: the announced one stays) and size of the
  // latest image and returns the whole record.
  CaptureRecord RecordSavedImage(const char* path, uint32_t nBytes);
  CaptureRecord CaptureRecordCopy();

 private:
  CaptureRecord RecordOf() EXCLUSIVE_LOCKS_REQUIRED(m_ServiceStateLock);

  base::Mutex m_ServiceStateLock;
  KCS_CAMERA_STATUS m_CameraStatus GUARDED_BY(m_ServiceStateLock){};  // the last refresh
  int32_t m_StatusCount GUARDED_BY(m_ServiceStateLock) = 0;           // reports since then
  uint32_t m_CapturedID GUARDED_BY(m_ServiceStateLock) = 0;
  // The path of the latest announced image, copied: the session reuses its
  // buffer for the next image while the pipe thread may be reading this one.
  std::unique_ptr<std::string> m_pSavedImageFilePath GUARDED_BY(m_ServiceStateLock);
  uint32_t m_NBytes GUARDED_BY(m_ServiceStateLock) = 0;
};

// The shutter text for a given exposure mode; see GetShutterSpeedStrings.
std::string FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode);

// { "isoSpeed", "shutter", "aperture", "whiteBalance" } of one status record,
// owned by the caller.
AgLuaTETable* NewCameraSettingsTable(const KCS_CAMERA_STATUS& status);

}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
