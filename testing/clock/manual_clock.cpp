#include "testing/clock/manual_clock.h"

#include <algorithm>
#include <utility>

namespace testing_clock {

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~ManualTimer() override { clock_->StopTimer(id_); }

 private:
  ManualClock* clock_;
  uint64_t id_;
};

// Far from the epoch, so that a deadline computed before it is no special value.
ManualClock::ManualClock() : m_Now(TimePoint{} + std::chrono::hours(24)) {}

ManualClock::~ManualClock() = default;

platform::Clock::TimePoint ManualClock::Now() const {
  base::MutexLock lock(&m_Lock);
  return m_Now;
}

void ManualClock::SleepFor(Duration pause) {
  base::MutexLock lock(&m_Lock);
  const TimePoint until = m_Now + pause;
  ++m_Sleepers;
  ++m_Paused;
  while (m_Now < until) m_TimeMoved.Wait(&m_Lock);
  --m_Paused;
  --m_Sleepers;
}

bool ManualClock::WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline) {
  {
    // Reading the time and registering in one step: an Advance either
    // comes before (seen here) or after (and wakes this waiter under mu).
    base::MutexLock lock(&m_Lock);
    if (m_Now >= deadline) return false;
    m_Waiters.push_back({mu, cv});
    ++m_Sleepers;
  }
  cv->Wait(mu);
  bool beforeDeadline;
  {
    base::MutexLock lock(&m_Lock);
    --m_Sleepers;
    auto it = std::find_if(m_Waiters.begin(), m_Waiters.end(),
                           [&](const Waiter& w) { return w.mu == mu && w.cv == cv; });
    if (it != m_Waiters.end()) m_Waiters.erase(it);
    beforeDeadline = m_Now < deadline;
  }
  // A wake under way may still hold this waiter's mutex and condition
  // variable, which the caller may destroy once this returns.
  mu->Unlock();
  {
    base::MutexLock lock(&m_Lock);
    while (m_Waking > 0) m_WakeDone.Wait(&m_Lock);
  }
  mu->Lock();
  // A wake by Advance is not a signal: the caller looks at its state
  // again either way, and the time tells it whether the deadline passed.
  return beforeDeadline;
}

std::unique_ptr<platform::Clock::Timer> ManualClock::StartPeriodicTimer(
    std::chrono::milliseconds period, std::function<void()> tick) {
  if (period.count() <= 0 || !tick) return nullptr;
  base::MutexLock lock(&m_Lock);
  const uint64_t id = m_NextTimerId++;
  m_Timers.push_back({id, period, m_Now + period, std::move(tick)});
  return std::make_unique<ManualTimer>(this, id);
}

void ManualClock::StopTimer(uint64_t id) {
  // Never from inside a tick: ticks only signal.
  base::MutexLock tickLock(&m_TickLock);
  base::MutexLock lock(&m_Lock);
  m_Timers.erase(std::remove_if(m_Timers.begin(), m_Timers.end(),
                                [id](const TimerEntry& t) { return t.id == id; }),
                 m_Timers.end());
}

bool ManualClock::TakeDueTick(TimePoint until, std::function<void()>* tick) {
  base::MutexLock lock(&m_Lock);
  auto earliest =
      std::min_element(m_Timers.begin(), m_Timers.end(),
                       [](const TimerEntry& a, const TimerEntry& b) { return a.due < b.due; });
  if (earliest == m_Timers.end() || earliest->due > until) return false;
  if (earliest->due > m_Now) m_Now = earliest->due;
  earliest->due += earliest->period;
  *tick = earliest->tick;
  return true;
}

void ManualClock::WakeWaiters() {
  std::vector<Waiter> waiters;
  {
    base::MutexLock lock(&m_Lock);
    waiters = m_Waiters;
    ++m_Waking;
  }
  m_TimeMoved.SignalAll();
  for (const Waiter& w : waiters) {
    // Under the waiter's mutex: it is either not yet waiting (and reads the
    // new time first) or woken.
    base::MutexLock lock(w.mu);
    w.cv->SignalAll();
  }
  base::MutexLock lock(&m_Lock);
  --m_Waking;
  m_WakeDone.SignalAll();
}

void ManualClock::Advance(Duration step) {
  TimePoint until;
  {
    base::MutexLock lock(&m_Lock);
    until = m_Now + step;
  }
  {
    base::MutexLock tickLock(&m_TickLock);
    std::function<void()> tick;
    while (TakeDueTick(until, &tick)) {
      tick();
      WakeWaiters();  // what a tick started may wait on the time it fired at
    }
    base::MutexLock lock(&m_Lock);
    m_Now = until;
  }
  WakeWaiters();
}

bool ManualClock::AdvanceUntil(const std::function<bool()>& predicate, Duration step,
                               Duration bound) {
  for (Duration passed{0}; passed <= bound; passed += step) {
    if (predicate()) return true;
    Advance(step);
  }
  return predicate();
}

int ManualClock::Sleepers() const {
  base::MutexLock lock(&m_Lock);
  return m_Sleepers;
}

int ManualClock::PausedThreads() const {
  base::MutexLock lock(&m_Lock);
  return m_Paused;
}

int ManualClock::RunningTimers() const {
  base::MutexLock lock(&m_Lock);
  return static_cast<int>(m_Timers.size());
}

}  // namespace testing_clock
