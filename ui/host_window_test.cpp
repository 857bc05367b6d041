#include "ui/host_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/main_loop.h"

namespace {

TEST(HostWindowTest, AQuitEndsTheLoopAsAnOrdinaryEnd) {
  platform::PrepareProcess();
  platform::QuitMainLoop();  // kept for the loop that has not started yet
  EXPECT_FALSE(HostWindow([] {}).Run());
}

// (Before the termination test: its signal stays pending for later loops.)
// The device-list check comes once as soon as the loop watches, before any
// device has changed, and it reaches the hook it was given.
TEST(HostWindowTest, TheFirstDeviceListCheckComesAtOnce) {
  platform::PrepareProcess();
  int changes = 0;
  int checks = 0;
  HostWindow window([&] { ++changes; },
                    [&] {
                      if (++checks == 1) platform::QuitMainLoop();
                    });
  EXPECT_FALSE(window.Run());
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(changes, 0);
}

TEST(HostWindowTest, ATerminationRequestEndsTheLoopAndSaysSo) {
  platform::PrepareProcess();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // blocked: waits for the loop's signalfd
  EXPECT_TRUE(HostWindow([] {}).Run());
}

}  // namespace
