// A periodic timer whose callback runs on a thread of the platform's (the
// multimedia-timer thread on Windows). The callback must only signal.
#ifndef TETHER_KELVOR_PLATFORM_POLL_TIMER_H_
#define TETHER_KELVOR_PLATFORM_POLL_TIMER_H_

#include <cstdint>

namespace platform {

typedef void (*TimerCallback)();

// Starts a periodic timer; returns its identifier, 0 on failure.
uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback callback);
// Stops it; after the return the callback is no longer running or called.
void KillPeriodicTimer(uint32_t timerId);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_POLL_TIMER_H_
