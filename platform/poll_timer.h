// A periodic timer whose tick runs on a thread of the platform's (the
// multimedia-timer thread on Windows). The tick must only signal. The
// session reaches it through SystemClock (platform/clock.h).
#ifndef TETHER_KELVOR_PLATFORM_POLL_TIMER_H_
#define TETHER_KELVOR_PLATFORM_POLL_TIMER_H_

#include <cstdint>

namespace platform {

class TimerTarget {
 public:
  virtual void Tick() = 0;

 protected:
  ~TimerTarget() = default;
};

// Starts a periodic timer that ticks target; returns its identifier, 0 on
// failure. target must outlive the timer.
uint32_t StartPeriodicTimer(uint32_t periodMs, TimerTarget* target);
// Stops it; after the return the tick is no longer running or called.
void KillPeriodicTimer(uint32_t timerId);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_POLL_TIMER_H_
