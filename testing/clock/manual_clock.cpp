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
ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(24)) {}

ManualClock::~ManualClock() = default;

platform::Clock::TimePoint ManualClock::Now() const {
  base::MutexLock lock(&lock_);
  return now_;
}

void ManualClock::SleepFor(Duration pause) {
  base::MutexLock lock(&lock_);
  const TimePoint until = now_ + pause;
  ++sleepers_;
  ++paused_;
  while (now_ < until) timeMoved_.Wait(&lock_);
  --paused_;
  --sleepers_;
}

bool ManualClock::WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline) {
  {
    // Reading the time and registering in one step: an Advance either
    // comes before (seen here) or after (and wakes this waiter under mu).
    base::MutexLock lock(&lock_);
    if (now_ >= deadline) return false;
    waiters_.push_back({mu, cv});
    ++sleepers_;
  }
  cv->Wait(mu);
  bool beforeDeadline;
  {
    base::MutexLock lock(&lock_);
    --sleepers_;
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.mu == mu && w.cv == cv; });
    if (it != waiters_.end()) waiters_.erase(it);
    beforeDeadline = now_ < deadline;
  }
  // A wake under way may still hold this waiter's mutex and condition
  // variable, which the caller may destroy once this returns.
  mu->Unlock();
  {
    base::MutexLock lock(&lock_);
    while (waking_ > 0) wakeDone_.Wait(&lock_);
  }
  mu->Lock();
  // A wake by Advance is not a signal: the caller looks at its state
  // again either way, and the time tells it whether the deadline passed.
  return beforeDeadline;
}

std::unique_ptr<platform::Clock::Timer> ManualClock::StartPeriodicTimer(
    std::chrono::milliseconds period, std::function<void()> tick) {
  if (period.count() <= 0 || !tick) return nullptr;
  base::MutexLock lock(&lock_);
  const uint64_t id = nextTimerId_++;
  timers_.push_back({id, period, now_ + period, std::move(tick)});
  return std::make_unique<ManualTimer>(this, id);
}

void ManualClock::StopTimer(uint64_t id) {
  // Never from inside a tick: ticks only signal.
  base::MutexLock tickLock(&tickLock_);
  base::MutexLock lock(&lock_);
  timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                               [id](const TimerEntry& t) { return t.id == id; }),
                timers_.end());
}

bool ManualClock::TakeDueTick(TimePoint until, std::function<void()>* tick) {
  base::MutexLock lock(&lock_);
  auto earliest =
      std::min_element(timers_.begin(), timers_.end(),
                       [](const TimerEntry& a, const TimerEntry& b) { return a.due < b.due; });
  if (earliest == timers_.end() || earliest->due > until) return false;
  if (earliest->due > now_) now_ = earliest->due;
  earliest->due += earliest->period;
  *tick = earliest->tick;
  return true;
}

void ManualClock::WakeWaiters() {
  std::vector<Waiter> waiters;
  {
    base::MutexLock lock(&lock_);
    waiters = waiters_;
    ++waking_;
  }
  timeMoved_.SignalAll();
  for (const Waiter& w : waiters) {
    // Under the waiter's mutex: it is either not yet waiting (and reads the
    // new time first) or woken.
    base::MutexLock lock(w.mu);
    w.cv->SignalAll();
  }
  base::MutexLock lock(&lock_);
  --waking_;
  wakeDone_.SignalAll();
}

void ManualClock::Advance(Duration step) {
  TimePoint until;
  {
    base::MutexLock lock(&lock_);
    until = now_ + step;
  }
  {
    base::MutexLock tickLock(&tickLock_);
    std::function<void()> tick;
    while (TakeDueTick(until, &tick)) {
      tick();
      WakeWaiters();  // what a tick started may wait on the time it fired at
    }
    base::MutexLock lock(&lock_);
    now_ = until;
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
  base::MutexLock lock(&lock_);
  return sleepers_;
}

int ManualClock::PausedThreads() const {
  base::MutexLock lock(&lock_);
  return paused_;
}

int ManualClock::RunningTimers() const {
  base::MutexLock lock(&lock_);
  return static_cast<int>(timers_.size());
}

}  // namespace testing_clock
