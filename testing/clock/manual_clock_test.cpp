/*
 * Checks ManualClock's periodic timers, SleepFor and WaitUntil under steps of virtual time. Timer
 * ticks run on the thread that calls Advance, so the first test needs no synchronisation. The
 * other two park a real thread on the clock and must see it counted by Sleepers() before they
 * advance; Eventually bounds those hand-offs in real time.
 */
#include "testing/clock/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Real time, only as the bound of a wait for another thread.
bool Eventually(const std::function<bool()>& predicate) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ManualClockTest, TimersTickInTimeOrderOnlyWhenAdvancedAndNotAfterStop) {
  testing_clock::ManualClock clock;
  std::vector<std::string> ticks;
  auto fast = clock.StartPeriodicTimer(25ms, [&] { ticks.push_back("fast"); });
  auto slow = clock.StartPeriodicTimer(60ms, [&] { ticks.push_back("slow"); });
  ASSERT_NE(fast, nullptr);
  ASSERT_NE(slow, nullptr);
  clock.Advance(24ms);
  EXPECT_TRUE(ticks.empty());
  clock.Advance(56ms);  // 80 ms: fast at 25, 50, 75; slow at 60
  EXPECT_EQ(ticks, (std::vector<std::string>{"fast", "fast", "slow", "fast"}));
  fast.reset();
  EXPECT_EQ(clock.RunningTimers(), 1);
  ticks.clear();
  clock.Advance(100ms);  // slow at 120, 180
  EXPECT_EQ(ticks, (std::vector<std::string>{"slow", "slow"}));
  EXPECT_EQ(clock.StartPeriodicTimer(0ms, [] {}), nullptr);
}

TEST(ManualClockTest, ASleeperWakesOnlyOnceItsTimeHasPassed) {
  testing_clock::ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.SleepFor(1000ms);
    woke = true;
  });
  // SleepFor works out its end from the time it starts at. Advancing before the sleeper is counted
  // would move that end past 1000 ms, and join() below would hang.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(999ms);
  std::this_thread::sleep_for(20ms);  // a wrong wake would show by now
  EXPECT_FALSE(woke.load());
  clock.Advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(ManualClockTest, AWaitEndsBySignalOrAtItsDeadline) {
  testing_clock::ManualClock clock;
  base::Mutex mu;
  base::CondVar cv;
  bool flag = false;  // under mu
  std::atomic<int> outcome{-1};
  // Leaves outcome at 1 when flag ended the wait and at 0 when the deadline did; -1 means still
  // waiting. The loop is needed because an Advance short of the deadline also wakes the waiter,
  // with true.
  auto wait = [&](platform::Clock::TimePoint deadline) {
    base::MutexLock lock(&mu);
    bool inTime = true;
    while (!flag && inTime) inTime = clock.WaitUntil(&cv, &mu, deadline);
    outcome = flag ? 1 : 0;
  };

  std::thread signalled([&] { wait(clock.Now() + 5s); });
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(4s);
  {
    base::MutexLock lock(&mu);
    flag = true;
  }
  cv.SignalAll();
  signalled.join();
  EXPECT_EQ(outcome.load(), 1);

  // No lock is needed here: the first thread has been joined.
  flag = false;
  outcome = -1;
  std::thread timedOut([&] { wait(clock.Now() + 5s); });
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(4s);
  // The 4 s step wakes the waiter, which leaves the count until it waits again, hence the poll.
  EXPECT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(outcome.load(), -1);
  clock.Advance(1s);
  timedOut.join();
  EXPECT_EQ(outcome.load(), 0);
  base::MutexLock lock(&mu);
  EXPECT_FALSE(clock.WaitUntil(&cv, &mu, clock.Now()));  // already due: no wait
}

}  // namespace
