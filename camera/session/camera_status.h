// Decoding of the camera's condition block into m_CameraStatus. The block
// is a fixed layout of little-endian 32-bit words; the last word read ends
// at byte 496, and a shorter block is not decoded.
#ifndef TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
#define TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_

#include <cstdint>

constexpr uint32_t kConditionBlockMinBytes = 496;

// Rewrites every field of m_CameraStatus from the block. False, with the
// status left as it was, when the block is shorter than 496 bytes.
bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes);

// The RAW+JPEG rule over the two recording-format words; false for a block
// shorter than 496 bytes.
bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes);

// Text of a white-balance code; "Auto" for codes outside the table.
const char* WhiteBalanceText(uint32_t code);

#endif  // TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
