// The host window: the main thread's loop for the life of the process. It
// hands every change of the set of attached devices to whoever it was given,
// the camera session in the service.
#ifndef TETHER_KELVOR_UI_HOST_WINDOW_H_
#define TETHER_KELVOR_UI_HOST_WINDOW_H_

#include <functional>
#include <utility>

#include "platform/main_loop.h"

class HostWindow final : private platform::DeviceChangeListener {
 public:
  using DeviceChangeHook = std::function<void()>;

  // onDevicesChanged comes with every change of device nodes;
  // onDeviceListCheck (may be empty) with the loop's periodic device-list
  // check. Both on the main thread, inside Run.
  explicit HostWindow(DeviceChangeHook onDevicesChanged, DeviceChangeHook onDeviceListCheck = {})
      : onDevicesChanged_(std::move(onDevicesChanged)),
        onDeviceListCheck_(std::move(onDeviceListCheck)) {}

  // Runs the window's loop until it is ended. True when it ended on a
  // termination request. Main thread; one loop at a time.
  bool Run();

 private:
  void DevicesChanged() override;
  void CheckForMissedDeviceChange() override;

  const DeviceChangeHook onDevicesChanged_;
  const DeviceChangeHook onDeviceListCheck_;
};

#endif  // TETHER_KELVOR_UI_HOST_WINDOW_H_
