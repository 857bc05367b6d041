// A clock for tests: time stands still until Advance moves it. Advance
// fires every timer tick that falls due on the way, in time order, and then
// wakes every sleeper and waiter so each sees the new time. Threads stay
// real: a test advances, then waits on an event for the thread that woke.
#ifndef TETHER_KELVOR_TESTING_CLOCK_MANUAL_CLOCK_H_
#define TETHER_KELVOR_TESTING_CLOCK_MANUAL_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/clock.h"

namespace testing_clock {

class ManualClock final : public platform::Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  TimePoint Now() const override;
  void SleepFor(Duration pause) override;
  bool WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline) override
      EXCLUSIVE_LOCKS_REQUIRED(mu);
  std::unique_ptr<Timer> StartPeriodicTimer(std::chrono::milliseconds period,
                                            std::function<void()> tick) override;

  // Moves time on by step, firing due ticks on the calling thread.
  void Advance(Duration step);
  // Advances in steps of step until predicate holds (checked before each
  // step) or bound of virtual time has passed; true when it held. For a
  // thread that acts on the time it is woken at, so the test need not know
  // how many steps it takes.
  bool AdvanceUntil(const std::function<bool()>& predicate, Duration step, Duration bound);
  // Threads blocked in SleepFor or WaitUntil right now.
  int Sleepers() const;
  // Threads blocked in SleepFor right now.
  int PausedThreads() const;
  // Periodic timers running right now.
  int RunningTimers() const;

 private:
  class ManualTimer;
  struct TimerEntry {
    uint64_t id;
    Duration period;
    TimePoint due;
    std::function<void()> tick;
  };
  struct Waiter {
    base::Mutex* mu;
    base::CondVar* cv;
  };
  void StopTimer(uint64_t id);
  // The earliest tick due at or before until, taken off its slot and
  // rescheduled; false when none is.
  bool TakeDueTick(TimePoint until, std::function<void()>* tick);
  void WakeWaiters();

  mutable base::Mutex m_Lock;
  base::CondVar m_TimeMoved;  // for SleepFor
  TimePoint m_Now GUARDED_BY(m_Lock);
  std::vector<TimerEntry> m_Timers GUARDED_BY(m_Lock);
  uint64_t m_NextTimerId GUARDED_BY(m_Lock) = 1;
  std::vector<Waiter> m_Waiters GUARDED_BY(m_Lock);
  int m_Sleepers GUARDED_BY(m_Lock) = 0;
  int m_Paused GUARDED_BY(m_Lock) = 0;
  int m_Waking GUARDED_BY(m_Lock) = 0;  // wakes that may hold a waiter's mutex
  base::CondVar m_WakeDone;
  // Ticks run under it, so a stopped timer's tick is not running any more.
  base::Mutex m_TickLock ACQUIRED_BEFORE(m_Lock);
};

}  // namespace testing_clock

#endif  // TETHER_KELVOR_TESTING_CLOCK_MANUAL_CLOCK_H_
