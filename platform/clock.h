// Time as the session and the service see it: the current instant, a
// pause, a bounded wait on a condition variable and a periodic timer. The
// service runs on SystemClock; tests hand in a manual clock instead, so time
// passes only when they advance it.
#ifndef TETHER_KELVOR_PLATFORM_CLOCK_H_
#define TETHER_KELVOR_PLATFORM_CLOCK_H_

#include <chrono>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace platform {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A running periodic timer; destroying it stops it, and after the
  // destructor returns its tick is neither running nor called again.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  virtual void SleepFor(Duration pause) = 0;
  // Waits on cv, with mu held, until it is signalled or the deadline passes;
  // false when the deadline passed first. TimePoint::max() waits unbounded.
  virtual bool WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;
  // Calls tick every period, on a thread of the clock's; the tick must only
  // signal. Null when the timer could not be started.
  virtual std::unique_ptr<Timer> StartPeriodicTimer(std::chrono::milliseconds period,
                                                    std::function<void()> tick) = 0;
};

// The operating system's steady clock and its periodic timer.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override;
  void SleepFor(Duration pause) override;
  bool WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline) override
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  std::unique_ptr<Timer> StartPeriodicTimer(std::chrono::milliseconds period,
                                            std::function<void()> tick) override;
};

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_CLOCK_H_
