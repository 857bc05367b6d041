// The periodic poll timer on Linux: one thread per timer, sleeping on a
// condition variable until the next tick of a fixed steady-clock grid, so
// late wake-ups never accumulate into drift and an idle timer costs nothing
// between ticks.
#include "platform/poll_timer.h"

#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "base/mutex.h"

namespace platform {

namespace {

struct PeriodicTimer {
  base::Mutex lock;
  base::CondVar stopRequested;
  bool stopping GUARDED_BY(lock) = false;
  std::thread thread;
};

struct TimerRegistry {
  base::Mutex g_timersLock;
  std::map<uint32_t, std::shared_ptr<PeriodicTimer>> g_timers GUARDED_BY(g_timersLock);
  uint32_t g_nextTimerId GUARDED_BY(g_timersLock) = 1;
};

// Never destroyed: a timer may still be killed while the process exits.
TimerRegistry& Registry() {
  static TimerRegistry* registry = new TimerRegistry();
  return *registry;
}

void RunTimer(const std::shared_ptr<PeriodicTimer>& timer, std::chrono::milliseconds period,
              TimerTarget* target) {
  auto due = std::chrono::steady_clock::now() + period;
  base::MutexLock lock(&timer->lock);
  for (;;) {
    while (!timer->stopping && std::chrono::steady_clock::now() < due) {
      timer->stopRequested.WaitUntil(&timer->lock, due);
    }
    if (timer->stopping) return;
    timer->lock.Unlock();
    target->Tick();
    timer->lock.Lock();
    // Ticks missed while the process was stalled are dropped, not replayed.
    const auto now = std::chrono::steady_clock::now();
    due += period;
    if (due <= now) due += ((now - due) / period + 1) * period;
  }
}

}  // namespace

uint32_t StartPeriodicTimer(uint32_t periodMs, TimerTarget* target) {
  if (periodMs == 0 || target == nullptr) return 0;
  auto timer = std::make_shared<PeriodicTimer>();
  TimerRegistry& registry = Registry();
  base::MutexLock lock(&registry.g_timersLock);
  uint32_t id = registry.g_nextTimerId++;
  if (id == 0) id = registry.g_nextTimerId++;
  try {
    timer->thread = std::thread(RunTimer, timer, std::chrono::milliseconds(periodMs), target);
  } catch (const std::system_error&) {
    return 0;
  }
  registry.g_timers.emplace(id, std::move(timer));
  return id;
}

void KillPeriodicTimer(uint32_t timerId) {
  std::shared_ptr<PeriodicTimer> timer;
  {
    TimerRegistry& registry = Registry();
    base::MutexLock lock(&registry.g_timersLock);
    auto it = registry.g_timers.find(timerId);
    if (it == registry.g_timers.end()) return;
    timer = std::move(it->second);
    registry.g_timers.erase(it);
  }
  {
    base::MutexLock lock(&timer->lock);
    timer->stopping = true;
  }
  timer->stopRequested.SignalAll();
  // From inside its own callback the timer cannot be joined; it ends as soon
  // as the callback returns, without another call.
  if (timer->thread.get_id() == std::this_thread::get_id()) {
    timer->thread.detach();
  } else {
    timer->thread.join();
  }
}

}  // namespace platform
