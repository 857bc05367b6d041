// The condition block decoding over blocks of any size and content.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/session/camera_status.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  using namespace camera_session;
  KCS_CAMERA_STATUS m_CameraStatus{};
  const bool decoded = SetCameraStatusBy(data, n, &m_CameraStatus);
  Require(decoded == (size >= kConditionBlockMinBytes));
  Require(IsRawPlusCaptrueMode(data, n) == (decoded && m_CameraStatus.IsSaveRawAndJpegMode));
  if (decoded) {
    Require(std::memchr(m_CameraStatus.WhiteBalance, '\0', sizeof m_CameraStatus.WhiteBalance) !=
            nullptr);
  }
  uint32_t code = 0;
  if (size >= 4) std::memcpy(&code, data, sizeof code);
  Require(WhiteBalanceText(code) != nullptr);
  return 0;
}
