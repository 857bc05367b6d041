/*
 * Checks the order, the opening and closing, and the wake-ups of the request events. The tests
 * with a second thread hold whichever thread runs first, and the deadline test moves a manual
 * clock by hand, so its result depends on virtual time.
 */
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
  // Set in the reverse of the wait order, so an answer by order of arrival would fail.
  events.Set(RequestSendGetAllCondition);
  events.Set(RequestSendReceivedKelvorCreatedObject);
  events.Set(RequestSendTerminateKelvorCapture);
  events.Set(RequestSendInitiateKelvorCapture);
  const EWatchRequest expected[] = {
      RequestSendInitiateKelvorCapture, RequestSendTerminateKelvorCapture,
      RequestSendReceivedKelvorCreatedObject, RequestSendGetAllCondition};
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
  events.Set(RequestSendInitiateKelvorCapture);
  events.Open();
  EXPECT_FALSE(events.IsSet(RequestSendInitiateKelvorCapture));

  EWatchRequest woke = RequestSendGetAllCondition;
  // Close may run before this thread waits; the closed state persists, so WaitAny returns either
  // way.
  std::thread waiter([&] { woke = events.WaitAny(); });
  events.Close();
  waiter.join();
  EXPECT_EQ(woke, RequestStopWatching);
  events.Set(RequestSendGetAllCondition);
  EXPECT_FALSE(events.IsSet(RequestSendGetAllCondition));
}

TEST(RequestEventsTest, ASetFromAnotherThreadWakesTheWaiter) {
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Open();
  std::thread setter([&] { events.Set(RequestSendGetAllCondition); });
  EXPECT_EQ(events.WaitAny(), RequestSendGetAllCondition);
  setter.join();
}

TEST(RequestEventsTest, AWaitWithADeadlineEndsOnlyWhenItsClockPassesIt) {
  using namespace std::chrono_literals;
  testing_clock::ManualClock clock;
  RequestEvents events(clock);
  events.Open();
  std::atomic<int> outcome{-1};  // 0: deadline, 1: a request
  std::thread waiter([&] {
    EWatchRequest request = RequestStopWatching;
    outcome = events.WaitAnyUntil(clock.Now() + 25ms, &request) ? 1 : 0;
  });
  const auto bound = std::chrono::steady_clock::now() + 20s;
  // The waiter computes its deadline itself, so the clock must stand still until it sleeps.
  // Advanced by 24 ms too early, the deadline would fall at 49 ms, and the 25 ms advanced in all
  // would leave join hanging. The real-time bound keeps this loop from spinning forever.
  while (clock.Sleepers() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  clock.Advance(24ms);
  std::this_thread::sleep_for(20ms);  // a wrong end would show by now
  EXPECT_EQ(outcome.load(), -1);
  // Now 24 + 1 = 25 ms have passed: reaching the deadline exactly is enough to end the wait.
  clock.Advance(1ms);
  waiter.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(events.IsSet(RequestSendGetAllCondition));
}

}  // namespace
}  // namespace camera_session
