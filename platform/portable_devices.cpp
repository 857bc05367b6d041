/*
 * Holds the piecewise default for reading a data phase and passes manager creation on to the
 * platform's own function.
 */
#include "platform/portable_devices.h"

namespace platform {

std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager();

Status DataTransfer::ReadToSink(uint64_t size, uint8_t* work, uint32_t workSize, DataSink* sink,
                                uint64_t* bytesRead) {
  *bytesRead = 0;
  while (*bytesRead < size) {
    const uint64_t rest = size - *bytesRead;
    // With size 10 and workSize 4, full reads ask for 4, 4, then 2.
    const uint32_t want = rest < workSize ? static_cast<uint32_t>(rest) : workSize;
    uint32_t got = 0;
    Status status = Read(work, want, &got);
    // *bytesRead still counts the pieces sink took before the failure.
    if (!status.ok()) return status;
    if (got > want) got = want;
    if (got > 0) sink->Take(work, got);
    *bytesRead += got;
    if (got < want) break;
  }
  return Status::Ok();
}

std::unique_ptr<PortableDeviceManager> CreatePortableDeviceManager() {
  return CreatePlatformPortableDeviceManager();
}

}  // namespace platform
