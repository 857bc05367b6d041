// Decoding of the camera's condition block into a status record, through
// the vendor module's layout (camera/protocol/kelvor_vendor.h): a block
// shorter than kConditionBlockMinBytes is not decoded.
#ifndef TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
#define TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_

#include <cstddef>
#include <cstdint>

#include "camera/protocol/kcs_records.h"
#include "camera/protocol/kelvor_vendor.h"

namespace camera_session {

using camera_protocol::kConditionBlockMinBytes;

// Rewrites every field of *pCameraStatus from the block. False, with the
// status left as it was, when the block is shorter than 496 bytes.
bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes,
                       KCS_CAMERA_STATUS* pCameraStatus);

// The RAW+JPEG rule over the two recording-format words; false for a block
// shorter than 496 bytes.
bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes);

}  // namespace camera_session

#endif  // TETHER_KELVOR_CAMERA_SESSION_CAMERA_STATUS_H_
