// What the camera speaks beyond the standard: its vendor operations, the
// layout of its condition block, its white-balance names and the rules that
// choose a release from its settings. Nothing else in the system knows these
// numbers; the standard codes are in ptp/codes.h.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_KELVOR_VENDOR_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_KELVOR_VENDOR_H_

#include <cstddef>
#include <cstdint>

#include "camera/protocol/kcs_records.h"
#include "ptp/codes.h"

namespace camera_protocol {

// The operations the system sends: three standard, five of the vendor.
enum EPtpOperationCode : uint16_t {
  PtpGetDeviceInfo = ptp::kOpGetDeviceInfo,
  PtpGetObjectInfo = ptp::kOpGetObjectInfo,
  PtpGetObject = ptp::kOpGetObject,
  SetKelvorVendorMode = 0x9001,
  ReceivedKelvorCreatedObject = 0x9003,
  GetAllCondition = 0x900F,
  InitiateKelvorCapture = 0x9011,
  TerminateKelvorCapture = 0x9012,
};

// The responses the system tells apart.
enum EResponseCode : uint16_t {
  ResponseOK = ptp::kRespOk,
  ResponseSessionNotOpen = ptp::kRespSessionNotOpen,
};

// SetKelvorVendorMode's parameters: these two, then 1 to enter the mode or
// 0 to leave it, then 1 and 0.
constexpr uint32_t kVendorModeParam1 = 0x0000000D;
constexpr uint32_t kVendorModeParam2 = 0x00013010;

// The condition block (GetAllCondition's data phase) is a fixed layout of
// little-endian 32-bit words at the byte offsets of kConditionBlockWords.
// The last word read ends at byte 496; a shorter block is not decoded, and
// one announced longer than 512 bytes is not read at all.
constexpr uint32_t kConditionBlockMinBytes = 496;
constexpr uint32_t kMaxConditionBlockBytes = 512;

enum ConditionWord : size_t {
  kCwCreatedObject,  // 1 while a captured object waits for its acknowledgment
  kCwObjectHandle,
  kCwWhiteBalance,
  kCwExposureMode,
  kCwReleaseOption,
  kCwShutterNumerator,  // shutter time in seconds = numerator / denominator
  kCwShutterDenominator,
  kCwAperture,  // F-number times 10
  kCwIsoSpeed,
  kCwRecordingFormatA,
  kCwRecordingFormatB,
  kCwDriveMode,
  kCwWordCount,
};

struct ConditionWordField {
  const char* name;
  uint32_t offset;  // in bytes from the start of the block, ascending
};
// In the order of the kCw names.
inline constexpr ConditionWordField kConditionBlockWords[kCwWordCount] = {
    {"CreatedObject", 32},       {"ObjectHandle", 36},      {"WhiteBalance", 120},
    {"ExposureMode", 184},       {"ReleaseOption", 196},    {"ShutterNumerator", 272},
    {"ShutterDenominator", 276}, {"Aperture", 280},         {"IsoSpeed", 312},
    {"RecordingFormatA", 464},   {"RecordingFormatB", 468}, {"DriveMode", 492},
};

// Reads every word of the table from [data, data + size). False when the
// block is shorter than kConditionBlockMinBytes; words is then untouched.
bool ReadConditionWords(const uint8_t* data, size_t size, uint32_t (&words)[kCwWordCount]);

// Text of a white-balance code; "Auto" for codes outside the table.
const char* WhiteBalanceText(uint32_t code);

// The RAW+JPEG rule over the two recording-format words.
bool IsRawPlusJpegFormat(uint32_t formatA, uint32_t formatB);

// Exposure modes 9 and 12 are the bulb modes.
bool IsBulbExposureMode(uint32_t exposureMode);

// First parameter of InitiateKelvorCapture and TerminateKelvorCapture.
enum EReleaseKind : uint32_t {
  ReleaseSingle = 0,
  ReleaseContinuous = 1,
  ReleaseBulb = 2,
};

// A continuous drive mode (4, 5, 6) makes a release continuous, else a bulb
// exposure mode makes it a bulb release, else it is a single one.
EReleaseKind ReleaseKindOf(const KCS_CAMERA_STATUS& status);

// Second parameter of InitiateKelvorCapture: 2 for release option 0, else 3.
uint32_t ReleaseOptionParameter(const KCS_CAMERA_STATUS& status);

}  // namespace camera_protocol

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_KELVOR_VENDOR_H_
