// The condition block decoding over blocks of any size and content.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/protocol/kelvor_vendor.h"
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
  // Length alone decides: a block of kConditionBlockMinBytes decodes whatever it holds, and one a
  // byte shorter must be refused.
  Require(decoded == (size >= kConditionBlockMinBytes));
  Require(IsRawPlusCaptrueMode(data, n) == (decoded && m_CameraStatus.IsSaveRawAndJpegMode));
  if (decoded) {
    // The strcmp below reads WhiteBalance as text, so its terminator must lie inside the array
    // whatever value the block carries.
    Require(std::memchr(m_CameraStatus.WhiteBalance, '\0', sizeof m_CameraStatus.WhiteBalance) !=
            nullptr);
  }
  // Left uninitialised: the words are read only when decoded is true, which the next check ties to
  // ReadConditionWords having succeeded.
  uint32_t words[camera_protocol::kCwWordCount];
  Require(camera_protocol::ReadConditionWords(data, size, words) == decoded);
  if (decoded) {
    Require(words[camera_protocol::kCwObjectHandle] == m_CameraStatus.PtpObjectHandleID);
    Require(std::strcmp(camera_protocol::WhiteBalanceText(words[camera_protocol::kCwWhiteBalance]),
                        m_CameraStatus.WhiteBalance) == 0);
  }
  return 0;
}
