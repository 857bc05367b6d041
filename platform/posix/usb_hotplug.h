// USB hot-plug watch of the libusb layer: onChange is called, on a thread of
// the watch's own, once for every arrival or departure of any USB device.
#ifndef TETHER_KELVOR_PLATFORM_POSIX_USB_HOTPLUG_H_
#define TETHER_KELVOR_PLATFORM_POSIX_USB_HOTPLUG_H_

namespace platform::posix {

// Where libusb has no hot-plug support the device list is compared once a
// second instead. False when libusb is unavailable or a watch is running.
bool StartUsbHotplugWatch(void (*onChange)());
// Waits for the watch's thread to end.
// REQUIRES: not called from onChange.
void StopUsbHotplugWatch();

}  // namespace platform::posix

#endif  // TETHER_KELVOR_PLATFORM_POSIX_USB_HOTPLUG_H_
