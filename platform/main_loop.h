// The main thread's loop for the life of the process: the message loop of a
// plain top-level window on Windows, an event loop on Linux. The caller says
// what the window is (HostWindowSettings) and sees every message that reaches it
// (WindowMessageHook), on the main thread, before the system's default
// handling. Linux has no window: it delivers each change of the set of
// attached devices as the message Windows broadcasts for one.
#ifndef TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
#define TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_

#include <cstdint>

namespace platform {

// The system's broadcast that device nodes changed: WM_DEVICECHANGE with
// DBT_DEVNODES_CHANGED.
constexpr uint32_t kDeviceChangeMessage = 0x0219;
constexpr uint32_t kDeviceNodesChanged = 7;
// A timer message (WM_TIMER) with this identifier: time to compare the
// attached devices with the last enumeration. It comes once when the loop
// has started watching, after every device-change wake-up, and every
// kDeviceListCheckMs, so a change whose broadcast was lost is still seen.
constexpr uint32_t kTimerMessage = 0x0113;
constexpr uint32_t kDeviceListCheckTimer = 0x4B43;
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

typedef void (*WindowMessageHook)(uint32_t message, uint64_t wParam);

// Call first in main, before any thread starts: on Linux it blocks SIGINT
// and SIGTERM (every later thread inherits the mask, so only RunMainLoop
// receives them) and ignores SIGPIPE. Nothing to do on Windows.
void PrepareProcess();

// Runs until QuitMainLoop is called or a termination request (SIGINT,
// SIGTERM) arrives; returns true for the latter.
// The window is created hidden and shown when the loop starts.
bool RunMainLoop(const HostWindowSettings& window, WindowMessageHook hook);
// Callable from any thread.
void QuitMainLoop();

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
