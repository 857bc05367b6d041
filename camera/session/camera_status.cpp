#include "camera/session/camera_status.h"

#include <cstring>

#include "base/byte_order.h"
#include "camera/session/session_internal.h"

namespace camera_session {

// In the order of the kCw names.
const ConditionWordField kConditionBlockWords[kCwWordCount] = {
    {32},   // CreatedObject
    {36},   // ObjectHandle
    {120},  // WhiteBalance
    {184},  // ExposureMode
    {196},  // ReleaseOption
    {272},  // ShutterNumerator
    {276},  // ShutterDenominator
    {280},  // Aperture
    {312},  // IsoSpeed
    {464},  // RecordingFormatA
    {468},  // RecordingFormatB
    {492},  // DriveMode
};

namespace {

constexpr const char* kWhiteBalanceTexts[] = {
    "AWB",         "Daylight",    "Shade",       "Cloudy",  "FL-D-C", "FL-D-W",
    "FL-D-CW",     "Tungsten",    "Flasd",       "MWB1",    "MWB2",   "MWB3",
    "Color Temp1", "Color Temp2", "Color Temp3", "FL-D-WW", "CTE",    "Multi AWB",
};
constexpr uint32_t kWhiteBalanceCodes = sizeof kWhiteBalanceTexts / sizeof kWhiteBalanceTexts[0];

bool IsCombinedFormat(uint32_t word) { return word == 3 || word == 4; }
bool IsSingleFormat(uint32_t word) { return word == 1 || word == 2; }

bool IsRawPlusCaptrue(uint32_t a, uint32_t b) {
  if (IsCombinedFormat(a) || IsCombinedFormat(b)) return true;
  if (a == 0 && IsSingleFormat(b)) return true;
  if (b == 0 && IsSingleFormat(a)) return true;
  return false;
}

// Reads every declared word of the block into words. False when the block
// ends before one of them does; words is then partly written.
bool ReadConditionWords(const uint8_t* pDataContena, uint32_t DataNBytes,
                        uint32_t (&words)[kCwWordCount]) {
  if (pDataContena == nullptr) return false;
  const uint8_t* const end = pDataContena + DataNBytes;
  for (size_t i = 0; i < kCwWordCount; ++i) {
    const uint32_t offset = kConditionBlockWords[i].offset;
    if (offset > DataNBytes) return false;
    const uint8_t* at = pDataContena + offset;
    if (!base::GetFixed32(&at, end, &words[i])) return false;
  }
  return true;
}

// The words of a block of at least 496 bytes; false for a shorter one.
bool ReadWholeBlock(const uint8_t* pDataContena, uint32_t DataNBytes,
                    uint32_t (&words)[kCwWordCount]) {
  if (pDataContena == nullptr || DataNBytes < kConditionBlockMinBytes) return false;
  return ReadConditionWords(pDataContena, DataNBytes, words);
}

}  // namespace

const char* WhiteBalanceText(uint32_t code) {
  return code < kWhiteBalanceCodes ? kWhiteBalanceTexts[code] : "Auto";
}

bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes) {
  uint32_t words[kCwWordCount] = {};
  if (!ReadWholeBlock(pDataContena, DataNBytes, words)) return false;
  return IsRawPlusCaptrue(words[kCwRecordingFormatA], words[kCwRecordingFormatB]);
}

bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes,
                       KCS_CAMERA_STATUS* pCameraStatus) {
  uint32_t words[kCwWordCount] = {};
  if (pCameraStatus == nullptr || !ReadWholeBlock(pDataContena, DataNBytes, words)) return false;

  KCS_CAMERA_STATUS status{};
  status.IsObjectCreated = words[kCwCreatedObject] == 1;
  status.PtpObjectHandleID = words[kCwObjectHandle];
  status.ExposureMode = words[kCwExposureMode];
  status.ReleaseOption = words[kCwReleaseOption];
  status.DriveMode = words[kCwDriveMode];
  status.ShutterSpeedNumerator = words[kCwShutterNumerator];
  status.ShutterSpeedDenominator = words[kCwShutterDenominator];
  status.Aperture = words[kCwAperture];
  status.IsoSpeed = words[kCwIsoSpeed];
  std::strncpy(status.WhiteBalance, WhiteBalanceText(words[kCwWhiteBalance]),
               sizeof status.WhiteBalance - 1);
  status.IsSaveRawAndJpegMode =
      IsRawPlusCaptrue(words[kCwRecordingFormatA], words[kCwRecordingFormatB]);
  *pCameraStatus = status;
  return true;
}

void SessionState::ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  SetCameraStatusBy(pData, DataNBytes, &m_CameraStatus);
}

}  // namespace camera_session
