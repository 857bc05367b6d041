#include "camera/session/camera_status.h"

#include <cstring>

#include "camera/protocol/ptp_dataset.h"
#include "camera/session/session_state.h"

namespace {

// Byte offsets of the words of the condition block that are read.
constexpr int32_t kCreatedObject = 32;
constexpr int32_t kObjectHandle = 36;
constexpr int32_t kWhiteBalance = 120;
constexpr int32_t kExposureMode = 184;
constexpr int32_t kReleaseOption = 196;
constexpr int32_t kShutterNumerator = 272;
constexpr int32_t kShutterDenominator = 276;
constexpr int32_t kAperture = 280;
constexpr int32_t kIsoSpeed = 312;
constexpr int32_t kRecordingFormatA = 464;
constexpr int32_t kRecordingFormatB = 468;
constexpr int32_t kDriveMode = 492;

constexpr const char* kWhiteBalanceTexts[] = {
    "AWB",         "Daylight",    "Shade",       "Cloudy",  "FL-D-C", "FL-D-W",
    "FL-D-CW",     "Tungsten",    "Flasd",       "MWB1",    "MWB2",   "MWB3",
    "Color Temp1", "Color Temp2", "Color Temp3", "FL-D-WW", "CTE",    "Multi AWB",
};
constexpr uint32_t kWhiteBalanceCodes = sizeof kWhiteBalanceTexts / sizeof kWhiteBalanceTexts[0];

bool IsCombinedFormat(uint32_t word) { return word == 3 || word == 4; }
bool IsSingleFormat(uint32_t word) { return word == 1 || word == 2; }

}  // namespace

const char* WhiteBalanceText(uint32_t code) {
  return code < kWhiteBalanceCodes ? kWhiteBalanceTexts[code] : "Auto";
}

bool IsRawPlusCaptrueMode(const uint8_t* pDataContena, uint32_t DataNBytes) {
  if (pDataContena == nullptr || DataNBytes < kConditionBlockMinBytes) return false;
  const uint8_t* end = pDataContena + DataNBytes;
  const uint32_t a = GetUINT32Value(pDataContena, kRecordingFormatA, end);
  const uint32_t b = GetUINT32Value(pDataContena, kRecordingFormatB, end);
  if (IsCombinedFormat(a) || IsCombinedFormat(b)) return true;
  if (a == 0 && IsSingleFormat(b)) return true;
  if (b == 0 && IsSingleFormat(a)) return true;
  return false;
}

bool SetCameraStatusBy(const uint8_t* pDataContena, uint32_t DataNBytes) {
  if (pDataContena == nullptr || DataNBytes < kConditionBlockMinBytes) return false;
  const uint8_t* end = pDataContena + DataNBytes;
  auto word = [&](int32_t offset) { return GetUINT32Value(pDataContena, offset, end); };

  KCS_CAMERA_STATUS status{};
  status.IsObjectCreated = word(kCreatedObject) == 1;
  status.PtpObjectHandleID = word(kObjectHandle);
  status.ExposureMode = word(kExposureMode);
  status.ReleaseOption = word(kReleaseOption);
  status.DriveMode = word(kDriveMode);
  status.ShutterSpeedNumerator = word(kShutterNumerator);
  status.ShutterSpeedDenominator = word(kShutterDenominator);
  status.Aperture = word(kAperture);
  status.IsoSpeed = word(kIsoSpeed);
  std::strncpy(status.WhiteBalance, WhiteBalanceText(word(kWhiteBalance)),
               sizeof status.WhiteBalance - 1);
  status.IsSaveRawAndJpegMode = IsRawPlusCaptrueMode(pDataContena, DataNBytes);
  m_CameraStatus = status;
  return true;
}

void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) {
  SetCameraStatusBy(pData, DataNBytes);
}
