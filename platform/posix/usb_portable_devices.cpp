// Placeholder until the libusb layer lands.
#include "platform/portable_devices.h"

namespace platform {
std::unique_ptr<PortableDeviceManager> CreatePlatformPortableDeviceManager() { return nullptr; }
}  // namespace platform

#include "platform/posix/usb_hotplug.h"

namespace platform::posix {
bool StartUsbHotplugWatch(void (*)()) { return false; }
void StopUsbHotplugWatch() {}
}  // namespace platform::posix
