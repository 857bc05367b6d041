// Exposure values as the plug-in shows them. Shutter times above a quarter
// second read as decimal seconds, shorter ones as the camera's fraction.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace tether_service {

namespace {

constexpr uint32_t kExposureModeBulb = 9;
constexpr uint32_t kExposureModeBulbAlternative = 12;

// Tenths of Numerator / Denominator, an exact halfway case rounding away from
// zero. Done on integers because the nearest double of a halfway quotient
// (7/20 = 0.35) may lie below it, and "%.1f" rounds halves to even on some C
// libraries.
uint64_t RoundedTenths(uint32_t Numerator, uint32_t Denominator) {
  return (20 * static_cast<uint64_t>(Numerator) + Denominator) / (2 * static_cast<uint64_t>(Denominator));
}

}  // namespace

std::string FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode) {
  if (ExposureMode == kExposureModeBulb || ExposureMode == kExposureModeBulbAlternative) {
    return "Bulb";
  }
  char text[32];
  // Numerator / Denominator > 1/4, decided exactly.
  if (Denominator > 0 && 4 * static_cast<uint64_t>(Numerator) > Denominator) {
    uint64_t tenths = RoundedTenths(Numerator, Denominator);
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
  } else {
    // The camera's words printed as C's "%d" prints them.
    std::snprintf(text, sizeof text, "%d/%d", static_cast<int32_t>(Numerator),
                  static_cast<int32_t>(Denominator));
  }
  return text;
}

AgLuaTETable* NewCameraSettingsTable(const KCS_CAMERA_STATUS& status) {
  char whiteBalance[sizeof status.WhiteBalance + 1] = {};
  // The record's text is meant to be terminated; never trust that it is.
  for (size_t i = 0; i < sizeof status.WhiteBalance && status.WhiteBalance[i] != '\0'; ++i) {
    whiteBalance[i] = status.WhiteBalance[i];
  }
  auto* table = new AgLuaTETable();
  table->Set("isoSpeed", new AgLuaTENumber(static_cast<double>(status.IsoSpeed)));
  table->Set("shutter", new AgLuaTEString(FormatShutterSpeed(status.ShutterSpeedNumerator,
                                                             status.ShutterSpeedDenominator,
                                                             status.ExposureMode)));
  table->Set("aperture", new AgLuaTENumber(static_cast<double>(status.Aperture) / 10.0));
  table->Set("whiteBalance", new AgLuaTEString(whiteBalance));
  return table;
}

}  // namespace tether_service

std::string KelvorTetherService::GetShutterSpeedStrings(uint32_t Numerator, uint32_t Denominator) {
  uint32_t exposureMode;
  {
    std::lock_guard<std::mutex> lock(tether_service::m_ServiceStateLock);
    exposureMode = tether_service::m_CameraStatus.ExposureMode;
  }
  return tether_service::FormatShutterSpeed(Numerator, Denominator, exposureMode);
}
