// The runner's USB side: a umockdev testbed with a root hub and emulated
// devices under it, whose usbdevfs ioctls (URBs, claims, halts) are
// answered here, cameras by a SimCamera. Unmodified libusb programs run
// under the preload library see them as real USB devices, with hot-plug
// uevents on plug and unplug.
//
// Device nodes are FIFOs kept full, so poll() reports them writable
// (usbdevfs' "a URB is reapable") only while a URB is waiting to be reaped;
// a regular file would keep libusb's event loop spinning.
#ifndef TETHER_KELVOR_TESTING_SIMCAM_RUNNER_USB_H_
#define TETHER_KELVOR_TESTING_SIMCAM_RUNNER_USB_H_

#include <functional>
#include <memory>
#include <string>

#include "testing/simcam/sim_camera.h"

namespace simcam::runner {

enum class DeviceKind { kCamera, kMassStorage, kOther };

struct DeviceSpec {
  DeviceKind kind = DeviceKind::kCamera;
  std::string product;     // iProduct
  SimCameraConfig camera;  // cameras only
};

class UsbTestbed {
 public:
  // REQUIRES: the process runs under libumockdev-preload.
  static std::unique_ptr<UsbTestbed> Create(std::string* error);
  ~UsbTestbed();

  // Adds and plugs in a device; returns its index.
  size_t AddDevice(const DeviceSpec& wanted);
  // Remove uevent, then the device goes; its open handles fail from then on.
  bool Unplug(size_t index, std::string* error);
  // Plugged in again at the same port with a new device address.
  bool Replug(size_t index, std::string* error);

  size_t DeviceCount() const;
  // Null when the device is not a camera.
  std::shared_ptr<SimCamera> Camera(size_t index) const;
  std::string Describe(size_t index) const;
  std::string RootDir() const;

  // Called for every operation a camera receives (on umockdev's thread).
  void SetOperationObserver(std::function<void(size_t, const LoggedOperation&)> observer);

  struct Impl;

 private:
  UsbTestbed() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace simcam::runner

#endif  // TETHER_KELVOR_TESTING_SIMCAM_RUNNER_USB_H_
