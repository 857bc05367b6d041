#include "camera/session/request_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/clock/manual_clock.h"

namespace camera_session {
namespace {

TEST(RequestEventsTest, WaitAnyTakesTheFirstSetInWaitOrder) {
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Open();
  events.Set(kRequestSendGetAllCondition);
  events.Set(kRequestSendReceivedKelvorCreatedObject);
  events.Set(kRequestSendTerminateKelvorCapture);
  events.Set(kRequestSendInitiateKelvorCapture);
  const EWatchRequest expected[] = {
      kRequestSendInitiateKelvorCapture, kRequestSendTerminateKelvorCapture,
      kRequestSendReceivedKelvorCreatedObject, kRequestSendGetAllCondition};
  for (EWatchRequest request : expected) {
    ASSERT_EQ(events.WaitAny(), request);
    EXPECT_EQ(events.WaitAny(), request);  // manual reset: still set
    events.Reset(request);
    EXPECT_FALSE(events.IsSet(request));
  }
}

TEST(RequestEventsTest, SetBeforeOpenOrAfterCloseIsIgnoredAndCloseWakesTheWaiter) {
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Set(kRequestSendInitiateKelvorCapture);
  events.Open();
  EXPECT_FALSE(events.IsSet(kRequestSendInitiateKelvorCapture));

  EWatchRequest woke = kRequestSendGetAllCondition;
  std::thread waiter([&] { woke = events.WaitAny(); });
  events.Close();
  waiter.join();
  EXPECT_EQ(woke, kRequestStopWatching);
  events.Set(kRequestSendGetAllCondition);
  EXPECT_FALSE(events.IsSet(kRequestSendGetAllCondition));
}

TEST(RequestEventsTest, ASetFromAnotherThreadWakesTheWaiter) {
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Open();
  std::thread setter([&] { events.Set(kRequestSendGetAllCondition); });
  EXPECT_EQ(events.WaitAny(), kRequestSendGetAllCondition);
  setter.join();
}

TEST(RequestEventsTest, AWaitWithADeadlineEndsOnlyWhenItsClockPassesIt) {
  using namespace std::chrono_literals;
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Open();
  std::atomic<int> outcome{-1};  // 0: deadline, 1: a request
  std::thread waiter([&] {
    EWatchRequest request = kRequestStopWatching;
    outcome = events.WaitAnyUntil(clock.Now() + 25ms, &request) ? 1 : 0;
  });
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (clock.Sleepers() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  clock.Advance(24ms);
  std::this_thread::sleep_for(20ms);  // a wrong end would show by now
  EXPECT_EQ(outcome.load(), -1);
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(events.IsSet(kRequestSendGetAllCondition));
}

}  // namespace
}  // namespace camera_session
