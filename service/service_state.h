// The tether service's module state, shared by its command handlers and its
// camera callbacks. The watch thread writes it and the pipe thread reads it,
// so every access holds m_ServiceStateLock and readers copy out whole
// records before building a message. Nothing outside service/ includes this.
#ifndef TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
#define TETHER_KELVOR_SERVICE_SERVICE_STATE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "camera/session/kcs.h"
#include "values/ag_lua_te.h"

namespace tether_service {

extern std::mutex m_ServiceStateLock;

// GUARDED_BY(m_ServiceStateLock), all of them.
extern KCS_CAMERA_STATUS m_CameraStatus;  // the copy of the last refresh
extern int32_t count;                     // status callbacks since the last refresh
extern uint32_t m_CapturedID;             // images announced since the process started
// The path of the latest announced image, copied: the session reuses its
// buffer for the next image while the pipe thread may be reading this one.
// Null until the first image.
extern std::unique_ptr<std::string> m_pSavedImageFilePath;
extern uint32_t m_NBytes;

// Every reply and notification of the service leaves through here: to
// SendMessageToClient, or to the sink a unit test installed (null: back to
// the channel). The caller keeps ownership of messageData.
typedef void (*MessageSink)(int32_t messageId, const char* messageType, const AgLuaTE* messageData);
void Send(int32_t messageId, const char* messageType, const AgLuaTE* messageData);
void SetMessageSinkForTesting(MessageSink sink);
// Back to the state at process start.
void ResetStateForTesting();

// Status callbacks per refresh of the settings copy.
constexpr int32_t kRefreshInterval = 10;

// The shutter text for a given exposure mode; see GetShutterSpeedStrings.
std::string FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode);

// { "isoSpeed", "shutter", "aperture", "whiteBalance" } of one status record,
// owned by the caller.
AgLuaTETable* NewCameraSettingsTable(const KCS_CAMERA_STATUS& status);

}  // namespace tether_service

#endif  // TETHER_KELVOR_SERVICE_SERVICE_STATE_H_
