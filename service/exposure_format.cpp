// Exposure values as the plug-in shows them. Shutter times above a quarter
// second read as decimal seconds, shorter ones as the camera's fraction.
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "camera/protocol/kelvor_vendor.h"
#include "service/kelvor_tether_service.h"
#include "service/service_state.h"

namespace tether_service {

namespace {

// The quotient's own double printed with one decimal, correctly rounded. In
// binary only an odd number of quarters lies exactly halfway between two
// tenths; such a tie goes away from zero, where "%.1f" would round it to even.
std::string OneDecimal(double quotient) {
  char text[32];
  double quarters = 4 * quotient;
  if (std::floor(quarters) == quarters && std::fmod(quarters, 2.0) == 1.0) {
    uint64_t tenths = (10 * static_cast<uint64_t>(quarters) + 2) / 4;  // 5/4: 52/4 = 13
    std::snprintf(text, sizeof text, "%" PRIu64 ".%" PRIu64, tenths / 10, tenths % 10);
    return text;
  }
  auto [end, error] =
      std::to_chars(text, text + sizeof text - 1, quotient, std::chars_format::fixed, 1);
  *(error == std::errc() ? end : text) = '\0';
  return text;
}

}  // namespace

std::string FormatShutterSpeed(uint32_t Numerator, uint32_t Denominator, uint32_t ExposureMode) {
  if (camera_protocol::IsBulbExposureMode(ExposureMode)) return "Bulb";
  if (Denominator > 0) {
    double quotient = static_cast<double>(Numerator) / Denominator;
    if (quotient > 0.25) return OneDecimal(quotient);
  }
  char text[32];
  // The camera's words printed as C's "%d" prints them.
  std::snprintf(text, sizeof text, "%d/%d", static_cast<int32_t>(Numerator),
                static_cast<int32_t>(Denominator));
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
  return tether_service::FormatShutterSpeed(Numerator, Denominator,
                                            m_State.CameraStatusCopy().ExposureMode);
}
