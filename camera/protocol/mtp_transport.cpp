// Placeholder until the transport lands.
#include "camera/protocol/mtp_transport.h"

HResult MtcSendCommandWithoutDataBlock(platform::PortableDevice*, uint32_t, const uint32_t*,
                                       uint8_t) {
  return platform::kE_FAIL;
}
HResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice*, uint32_t, const uint32_t*,
                                           uint8_t, MtcDataBlockCallback) {
  return platform::kE_FAIL;
}
uint32_t MtcQueryResponseCode() { return 0; }
