// The tether service's module state, shared by its command handlers and its
// camera callbacks: the copy of the last status refresh and the record of
// the latest announced image. The watch thread writes it and the pipe thread
// reads it; every function here takes the state's lock and hands out whole
// copies, so a reader sees one whole refresh. Nothing outside service/
// includes this.
#ifndef TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
#define TETHER_KELVOR_SERVICE_SERVICE_STATE_H_

#include <cstdint>
#include <string>

#include "camera/session/kcs.h"
#include "values/ag_lua_te.h"

namespace tether_service {

// Every reply and notification of the service leaves through the sink
// installed with SetMessageSink; with none installed it is dropped. The
// caller keeps ownership of messageData.
void Send(int32_t messageId, const char* messageType, const AgLuaTE* messageData);
// The same; afterWritten runs once the message is written to the plug-in's
// pipe, and never when it is not.
void SendThen(int32_t messageId, const char* messageType, const AgLuaTE* messageData,
              void (*afterWritten)());

// Status callbacks per refresh of the settings copy.
constexpr int32_t kRefreshInterval = 10;

// Counts one status callback; every kRefreshInterval-th replaces the copy
// with status and returns true.
bool CountStatusCallback(const KCS_CAMERA_STATUS& status);
KCS_CAMERA_STATUS CameraStatusCopy();

struct CaptureRecord {
  uint32_t capturedId = 0;  // images announced since the process started
  uint32_t nBytes = 0;
  bool hasPath = false;  // false until the first image is announced
  std::string path;
};
// Records the announcement of a new image; returns its capture id.
uint32_t RecordCreatedImage(const std::string& path, uint32_t nBytes);
// Records the saved path (null: the announced one stays) and size of the
// latest image and returns the whole record.
CaptureRecord RecordSavedImage(const char* path, uint32_t nBytes);
CaptureRecord CaptureRecordCopy();

// Back to the state at process start, for tests.
void ResetState();

// The shutter text for a given exposure mode; see GetShutterSpeedStrings.
std::string FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode);

// { "isoSpeed", "shutter", "aperture", "whiteBalance" } of one status record,
// owned by the caller.
AgLuaTETable* NewCameraSettingsTable(const KCS_CAMERA_STATUS& status);

}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
