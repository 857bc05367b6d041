// The main thread's loop for the life of the process: the message loop of a
// plain top-level window on Windows, an event loop on Linux. The caller says
// what the window is (HostWindowSettings) and hears of changes of the set of
// attached devices through a DeviceChangeListener, on the main thread.
#ifndef TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
#define TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_

#include <cstdint>

namespace platform {

// The loop's device watcher: the system's word that devices came or went
// (USB hot-plug on Linux, the device-nodes-changed broadcast on Windows), and
// a periodic check so that a change whose word was lost is still seen.
class DeviceChangeListener {
 public:
  // Some device was attached or detached; which one is not told.
  virtual void DevicesChanged() = 0;
  // Time to compare the attached devices with the last enumeration: once
  // when the loop has started watching, after every DevicesChanged, and
  // every kDeviceListCheckMs.
  virtual void CheckForMissedDeviceChange() = 0;

 protected:
  ~DeviceChangeListener() = default;
};

constexpr uint32_t kDeviceListCheckMs = 2000;

struct HostWindowSettings {
  const char* className;
  const char* title;
  int clientWidth;
  int clientHeight;
  bool controlBox;    // system-menu icon and caption buttons
  bool enabled;       // takes mouse and keyboard input
  bool closeCommand;  // Close stays in the system menu
};

// Call first in main, before any thread starts: on Linux it blocks SIGINT
// and SIGTERM (every later thread inherits the mask, so only RunMainLoop
// receives them) and ignores SIGPIPE. Nothing to do on Windows.
void PrepareProcess();

// Runs until QuitMainLoop is called or a termination request (SIGINT,
// SIGTERM) arrives; returns true for the latter.
// The window is created hidden and shown when the loop starts.
// The listener's calls come on this thread, from inside the loop.
bool RunMainLoop(const HostWindowSettings& window, DeviceChangeListener* listener);
// Callable from any thread.
void QuitMainLoop();

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
