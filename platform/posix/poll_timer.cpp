// The periodic poll timer on Linux: one thread per timer, sleeping on a
// condition variable until the next tick of a fixed steady-clock grid, so
// late wake-ups never accumulate into drift and an idle timer costs nothing
// between ticks.
#include "platform/poll_timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

struct PeriodicTimer {
  std::mutex lock;  // guards stopping
  std::condition_variable stopRequested;
  bool stopping = false;
  std::thread thread;
};

std::mutex g_timersLock;  // guards g_timers and g_nextTimerId
std::map<uint32_t, std::shared_ptr<PeriodicTimer>> g_timers;
uint32_t g_nextTimerId = 1;

void RunTimer(const std::shared_ptr<PeriodicTimer>& timer, std::chrono::milliseconds period,
              TimerCallback callback) {
  auto due = std::chrono::steady_clock::now() + period;
  std::unique_lock<std::mutex> lock(timer->lock);
  for (;;) {
    if (timer->stopRequested.wait_until(lock, due, [&] { return timer->stopping; })) return;
    lock.unlock();
    callback();
    lock.lock();
    // Ticks missed while the process was stalled are dropped, not replayed.
    const auto now = std::chrono::steady_clock::now();
    due += period;
    if (due <= now) due += ((now - due) / period + 1) * period;
  }
}

}  // namespace

uint32_t StartPeriodicTimer(uint32_t periodMs, TimerCallback callback) {
  if (periodMs == 0 || callback == nullptr) return 0;
  auto timer = std::make_shared<PeriodicTimer>();
  std::lock_guard<std::mutex> registry(g_timersLock);
  uint32_t id = g_nextTimerId++;
  if (id == 0) id = g_nextTimerId++;
  try {
    timer->thread = std::thread(RunTimer, timer, std::chrono::milliseconds(periodMs), callback);
  } catch (const std::system_error&) {
    return 0;
  }
  g_timers.emplace(id, std::move(timer));
  return id;
}

void KillPeriodicTimer(uint32_t timerId) {
  std::shared_ptr<PeriodicTimer> timer;
  {
    std::lock_guard<std::mutex> registry(g_timersLock);
    auto it = g_timers.find(timerId);
    if (it == g_timers.end()) return;
    timer = std::move(it->second);
    g_timers.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(timer->lock);
    timer->stopping = true;
  }
  timer->stopRequested.notify_all();
  // From inside its own callback the timer cannot be joined; it ends as soon
  // as the callback returns, without another call.
  if (timer->thread.get_id() == std::this_thread::get_id()) {
    timer->thread.detach();
  } else {
    timer->thread.join();
  }
}

}  // namespace platform
