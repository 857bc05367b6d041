/*
 * Decodes a condition block into a status record: ReadConditionWords fills an array indexed by the
 * kCw constants, and the fields are taken from there. The record is built in a local and copied
 * out last, so a refused block changes nothing. The session's callback decodes into
 * m_CameraStatus, the record the watch thread works from.
 */
#include "camera/session/camera_status.h"

#include <cstring>

#include "camera/session/session_internal.h"

namespace camera_session {

using camera_protocol::IsRawPlusJpegFormat;
using camera_protocol::ReadConditionWords;
using camera_protocol::WhiteBalanceText;
using enum camera_protocol::ConditionWord;

bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes) {
  uint32_t words[kCwWordCount] = {};
  if (!ReadConditionWords(pDataContena, DataNBytes, words)) return false;
  return IsRawPlusJpegFormat(words[kCwRecordingFormatA], words[kCwRecordingFormatB]);
}

bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes,
                       KCS_CAMERA_STATUS* pCameraStatus) {
  uint32_t words[kCwWordCount] = {};
  if (pCameraStatus == nullptr || !ReadConditionWords(pDataContena, DataNBytes, words)) {
    return false;
  }
  KCS_CAMERA_STATUS status{};
  // Exactly 1 counts as created; any other nonzero word, such as 0x101, does not.
  status.IsObjectCreated = words[kCwCreatedObject] == 1;
  status.PtpObjectHandleID = words[kCwObjectHandle];
  status.ExposureMode = words[kCwExposureMode];
  status.ReleaseOption = words[kCwReleaseOption];
  status.DriveMode = words[kCwDriveMode];
  status.ShutterSpeedNumerator = words[kCwShutterNumerator];
  status.ShutterSpeedDenominator = words[kCwShutterDenominator];
  status.Aperture = words[kCwAperture];
  status.IsoSpeed = words[kCwIsoSpeed];
  // Copying at most size - 1 characters into the zeroed record keeps the last byte zero, so longer
  // text is cut but still terminated.
  std::strncpy(status.WhiteBalance, WhiteBalanceText(words[kCwWhiteBalance]),
               sizeof status.WhiteBalance - 1);
  status.IsSaveRawAndJpegMode =
      IsRawPlusJpegFormat(words[kCwRecordingFormatA], words[kCwRecordingFormatB]);
  *pCameraStatus = status;
  return true;
}

void SessionState::ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  // The result is dropped on purpose of the rule above: after a short block the session goes on
  // with its previous status.
  SetCameraStatusBy(pData, DataNBytes, &m_CameraStatus);
}

}  // namespace camera_session
