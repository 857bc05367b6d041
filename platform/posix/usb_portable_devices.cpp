// Placeholder until the libusb layer lands.
#include "platform/portable_devices.h"

namespace platform {
std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager() { return nullptr; }
}  // namespace platform
