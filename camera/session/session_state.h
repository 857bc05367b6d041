// Module state of the camera session that the camera operations read and
// write. Defined in session.cpp; nothing outside camera/ includes this.
#ifndef TETHER_KELVOR_CAMERA_SESSION_SESSION_STATE_H_
#define TETHER_KELVOR_CAMERA_SESSION_SESSION_STATE_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "camera/session/kcs.h"
#include "platform/portable_devices.h"

// The device of the session; empty before the first start. Replaced only by
// KcsStartTethering under the session's exchange lock, which every step of
// the watch thread holds while it talks to the camera, so a step never sees
// a half-replaced device.
extern std::shared_ptr<platform::PortableDevice> m_pDevice;
// Last decoded status; written and read only on the watch thread (and on the
// pipe thread only before the watch thread exists).
extern KCS_CAMERA_STATUS m_CameraStatus;
// A continuous or bulb release is in progress. Written by the watch thread,
// read by KcsDoCapture on the pipe thread.
extern std::atomic<bool> m_IsContinuesReleasingNow;

// Data-block callbacks named by the camera operations.
void ReceivedGetDeviceInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
void ReceivedGetObjectInfoDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
// GetObject streams: each piece of the data phase as it arrives, bounded by
// the size that the object's information announced.
bool ReceivedGetObjectDataChunkCallback(const uint8_t* pData, uint32_t DataNBytes);
uint64_t ExpectedGetObjectDataBytes();
void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes);
// The condition block is read whole; a longer announcement is a failed poll.
constexpr uint32_t kMaxConditionBlockBytes = 512;

#endif  // TETHER_KELVOR_CAMERA_SESSION_SESSION_STATE_H_
