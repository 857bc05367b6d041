#include "camera/session/request_events.h"

#include <gtest/gtest.h>

#include <thread>

namespace camera_session {
namespace {

TEST(RequestEventsTest, WaitAnyTakesTheFirstSetInWaitOrder) {
  RequestEvents events;
  events.Open();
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
  RequestEvents events;
  events.Set(RequestSendInitiateKelvorCapture);
  events.Open();
  EXPECT_FALSE(events.IsSet(RequestSendInitiateKelvorCapture));

  EWatchRequest woke = RequestSendGetAllCondition;
  std::thread waiter([&] { woke = events.WaitAny(); });
  events.Close();
  waiter.join();
  EXPECT_EQ(woke, RequestStopWatching);
  events.Set(RequestSendGetAllCondition);
  EXPECT_FALSE(events.IsSet(RequestSendGetAllCondition));
}

TEST(RequestEventsTest, ASetFromAnotherThreadWakesTheWaiter) {
  RequestEvents events;
  events.Open();
  std::thread setter([&] { events.Set(RequestSendGetAllCondition); });
  EXPECT_EQ(events.WaitAny(), RequestSendGetAllCondition);
  setter.join();
}

}  // namespace
}  // namespace camera_session
