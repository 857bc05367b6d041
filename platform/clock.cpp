/*
 * Implements the Clock interface on steady_clock, the thread sleep and the platform's poll timer.
 * A periodic tick comes in through TimerTarget::Tick and goes on to the stored callback until the
 * returned Timer is destroyed.
 */
#include "platform/clock.h"

#include <thread>
#include <utility>

#include "platform/poll_timer.h"

namespace platform {

namespace {

class SystemTimer final : public Clock::Timer, public TimerTarget {
 public:
  explicit SystemTimer(std::function<void()> tick) : tick_(std::move(tick)) {}
  // Runs before tick_ is destroyed, so no tick can call a dead function.
  ~SystemTimer() override { KillPeriodicTimer(id_); }
  bool Start(std::chrono::milliseconds period) {
    id_ = platform::StartPeriodicTimer(static_cast<uint32_t>(period.count()), this);
    return id_ != 0;
  }
  void Tick() override { tick_(); }

 private:
  std::function<void()> tick_;
  uint32_t id_ = 0;
};

}  // namespace

Clock::TimePoint SystemClock::Now() const { return std::chrono::steady_clock::now(); }

void SystemClock::SleepFor(Duration pause) { std::this_thread::sleep_for(pause); }

bool SystemClock::WaitUntil(base::CondVar* cv, base::Mutex* mu, TimePoint deadline) {
  if (deadline == TimePoint::max()) {
    cv->Wait(mu);
    return true;
  }
  return cv->WaitUntil(mu, deadline);
}

std::unique_ptr<Clock::Timer> SystemClock::StartPeriodicTimer(std::chrono::milliseconds period,
                                                              std::function<void()> tick) {
  if (period.count() <= 0 || !tick) return nullptr;
  // On the heap before it starts: the platform is given this address as its tick target, and
  // returning the pointer does not move the object.
  auto timer = std::make_unique<SystemTimer>(std::move(tick));
  if (!timer->Start(period)) return nullptr;
  return timer;
}

}  // namespace platform
