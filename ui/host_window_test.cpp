#include "ui/host_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/main_loop.h"

namespace {

TEST(HostWindowTest, AQuitEndsTheLoopAsAnOrdinaryEnd) {
  platform::PrepareProcess();
  platform::QuitMainLoop();  // kept for the loop that has not started yet
  EXPECT_FALSE(RunHostWindowWith(nullptr));
}

TEST(HostWindowTest, ATerminationRequestEndsTheLoopAndSaysSo) {
  platform::PrepareProcess();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // blocked: waits for the loop's signalfd
  EXPECT_TRUE(RunHostWindowWith(nullptr));
}

}  // namespace
