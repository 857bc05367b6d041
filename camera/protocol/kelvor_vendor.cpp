/*
 * Decodes the camera's condition block into words and interprets single codes from it.
 * ReadConditionWords follows the offset table, whose order is checked at compile time, and the
 * remaining functions map values to a text, a yes or no, or a release parameter. They hold no
 * state, so a result depends on the arguments alone.
 */
#include "camera/protocol/kelvor_vendor.h"

#include "ptp/fields.h"

namespace camera_protocol {

namespace {

// The position in this table is the code, so entries must not be reordered.
constexpr const char* kWhiteBalanceTexts[] = {
    "AWB",         "Daylight",    "Shade",       "Cloudy",  "FL-D-C", "FL-D-W",
    "FL-D-CW",     "Tungsten",    "Flasd",       "MWB1",    "MWB2",   "MWB3",
    "Color Temp1", "Color Temp2", "Color Temp3", "FL-D-WW", "CTE",    "Multi AWB",
};
constexpr uint32_t kWhiteBalanceCodes = sizeof kWhiteBalanceTexts / sizeof kWhiteBalanceTexts[0];

// The reader walks the table forwards, and the minimum covers its last word.
constexpr bool ConditionWordsAscendWithinTheMinimum() {
  // A word takes 4 bytes; a closer or descending offset would make the reader step backwards.
  for (size_t i = 1; i < kCwWordCount; ++i) {
    if (kConditionBlockWords[i].offset < kConditionBlockWords[i - 1].offset + 4) return false;
  }
  return kConditionBlockWords[kCwWordCount - 1].offset + 4 == kConditionBlockMinBytes;
}
static_assert(ConditionWordsAscendWithinTheMinimum());

constexpr uint32_t kReleaseParamOptionOff = 2;
constexpr uint32_t kReleaseParamOptionOn = 3;

bool IsCombinedFormat(uint32_t word) { return word == 3 || word == 4; }
bool IsSingleFormat(uint32_t word) { return word == 1 || word == 2; }
bool IsContinuousDriveMode(uint32_t driveMode) {
  return driveMode == 4 || driveMode == 5 || driveMode == 6;
}

}  // namespace

bool ReadConditionWords(const uint8_t* data, size_t size, uint32_t (&words)[kCwWordCount]) {
  if (data == nullptr || size < kConditionBlockMinBytes) return false;
  // Collected here first, so that words stays untouched when the read fails.
  uint32_t read[kCwWordCount] = {};
  ptp::FieldReader reader(data, size);
  for (size_t i = 0; i < kCwWordCount; ++i) {
    // After a word at 32 the reader stands at 36, so a next offset of 40 skips 4.
    reader.Skip(kConditionBlockWords[i].offset - reader.offset());
    read[i] = reader.U32();
  }
  if (!reader.ok()) return false;
  for (size_t i = 0; i < kCwWordCount; ++i) words[i] = read[i];
  return true;
}

const char* WhiteBalanceText(uint32_t code) {
  // Code 17 gives the last entry; 18 and above give "Auto".
  return code < kWhiteBalanceCodes ? kWhiteBalanceTexts[code] : "Auto";
}

// The order of the two words does not matter. (0, 1) and (3, 0) count, (1, 2) and (0, 0) do not.
bool IsRawPlusJpegFormat(uint32_t formatA, uint32_t formatB) {
  if (IsCombinedFormat(formatA) || IsCombinedFormat(formatB)) return true;
  if (formatA == 0 && IsSingleFormat(formatB)) return true;
  if (formatB == 0 && IsSingleFormat(formatA)) return true;
  return false;
}

bool IsBulbExposureMode(uint32_t exposureMode) { return exposureMode == 9 || exposureMode == 12; }

EReleaseKind ReleaseKindOf(const KCS_CAMERA_STATUS& status) {
  // Drive mode is tested first, so drive 5 with exposure 9 is continuous, not bulb.
  if (IsContinuousDriveMode(status.DriveMode)) return ReleaseContinuous;
  if (IsBulbExposureMode(status.ExposureMode)) return ReleaseBulb;
  return ReleaseSingle;
}

uint32_t ReleaseOptionParameter(const KCS_CAMERA_STATUS& status) {
  return status.ReleaseOption == 0 ? kReleaseParamOptionOff : kReleaseParamOptionOn;
}

}  // namespace camera_protocol
