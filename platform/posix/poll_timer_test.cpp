#include "platform/poll_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace {

using namespace std::chrono_literals;

base::Mutex g_lock;
base::CondVar g_ticked;
int g_ticks GUARDED_BY(g_lock) = 0;
std::atomic<uint32_t> g_selfKillId{0};

// Notifies under the lock so that a detached timer thread touches nothing
// after the waiter can see its tick.
void CountTick() {
  base::MutexLock lock(&g_lock);
  ++g_ticks;
  g_ticked.SignalAll();
}

bool WaitForTicks(int n) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  base::MutexLock lock(&g_lock);
  while (g_ticks < n) {
    if (!g_ticked.WaitUntil(&g_lock, deadline) && g_ticks < n) return false;
  }
  return true;
}

int Ticks() {
  base::MutexLock lock(&g_lock);
  return g_ticks;
}

void KillSelf() {
  platform::KillPeriodicTimer(g_selfKillId.load());
  CountTick();
}

// Ticks a plain function, as the tests' counters are.
struct FunctionTarget final : platform::TimerTarget {
  explicit FunctionTarget(void (*function)()) : function(function) {}
  void Tick() override { function(); }
  void (*function)();
};
FunctionTarget g_countTick(CountTick);
FunctionTarget g_killSelf(KillSelf);

class PollTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::MutexLock lock(&g_lock);
    g_ticks = 0;
  }
};

TEST_F(PollTimerTest, TicksRepeatedlyAndNeverAfterKillReturns) {
  const uint32_t id = platform::StartPeriodicTimer(20, &g_countTick);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitForTicks(3));
  platform::KillPeriodicTimer(id);
  const int atKill = Ticks();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Ticks(), atKill);
}

TEST_F(PollTimerTest, KillFromItsOwnCallbackEndsWithoutDeadlock) {
  // The id is published before the first tick can run (period 20 ms).
  g_selfKillId = platform::StartPeriodicTimer(20, &g_killSelf);
  ASSERT_NE(g_selfKillId.load(), 0u);
  ASSERT_TRUE(WaitForTicks(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Ticks(), 1);
}

TEST_F(PollTimerTest, TimersAreIndependentAndBadArgumentsAreRefused) {
  EXPECT_EQ(platform::StartPeriodicTimer(20, nullptr), 0u);
  EXPECT_EQ(platform::StartPeriodicTimer(0, &g_countTick), 0u);
  platform::KillPeriodicTimer(0);
  platform::KillPeriodicTimer(0xFFFFFFF0u);  // unknown: nothing happens

  const uint32_t first = platform::StartPeriodicTimer(20, &g_countTick);
  const uint32_t second = platform::StartPeriodicTimer(20, &g_countTick);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  platform::KillPeriodicTimer(first);
  const int base = Ticks();
  EXPECT_TRUE(WaitForTicks(base + 3));  // the second one still runs
  platform::KillPeriodicTimer(second);
  platform::KillPeriodicTimer(second);  // twice is harmless
}

}  // namespace
