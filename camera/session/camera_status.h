// Decoding of the camera's condition block into a status record. The block
// is a fixed layout of little-endian 32-bit words, declared below by their
// byte offsets; the last word read ends at byte 496, and a shorter block is
// not decoded.
#ifndef TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
#define TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_

#include <cstddef>
#include <cstdint>

#include "camera/protocol/kcs_records.h"

namespace camera_session {

constexpr uint32_t kConditionBlockMinBytes = 496;

// The words of the condition block that are read.
enum ConditionWord : size_t {
  kCwCreatedObject,
  kCwObjectHandle,
  kCwWhiteBalance,
  kCwExposureMode,
  kCwReleaseOption,
  kCwShutterNumerator,
  kCwShutterDenominator,
  kCwAperture,
  kCwIsoSpeed,
  kCwRecordingFormatA,
  kCwRecordingFormatB,
  kCwDriveMode,
  kCwWordCount,
};

struct ConditionWordField {
  uint32_t offset;  // in bytes from the start of the block
};
extern const ConditionWordField kConditionBlockWords[kCwWordCount];

// Rewrites every field of *pCameraStatus from the block. False, with the
// status left as it was, when the block is shorter than 496 bytes.
bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes,
                       KCS_CAMERA_STATUS* pCameraStatus);

// The RAW+JPEG rule over the two recording-format words; false for a block
// shorter than 496 bytes.
bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes);

// Text of a white-balance code; "Auto" for codes outside the table.
const char* WhiteBalanceText(uint32_t code);

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
