// The main thread's loop for the life of the process: the hidden window's
// message loop on Windows, an event loop on Linux. It delivers each
// notification that the set of attached devices changed as one call of
// onDevicesChanged, on the main thread.
#ifndef TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
#define TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_

namespace platform {

typedef void (*DevicesChangedCallback)();

// Call first in main, before any thread starts: on Linux it blocks SIGINT
// and SIGTERM (every later thread inherits the mask, so only RunMainLoop
// receives them) and ignores SIGPIPE. Nothing to do on Windows.
void PrepareProcess();

// Runs until QuitMainLoop is called or a termination request (SIGINT,
// SIGTERM) arrives; returns true for the latter.
bool RunMainLoop(DevicesChangedCallback onDevicesChanged);
// Callable from any thread.
void QuitMainLoop();

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_MAIN_LOOP_H_
