// The Linux plug-in pipes with short time limits, over real sockets in a
// channel directory of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/posix/plugin_channel_dir.h"
#include "platform/posix/posix_plugin_pipes.h"

namespace platform::posix {
namespace {

using std::chrono::milliseconds;

// Ceiling in milliseconds for events that should happen. It sits far above the 300 and 500 ms
// limits set in SetUp, so a slow machine doesn't fail the tests, and a passing run returns as soon
// as the event arrives.
constexpr int kBoundMs = 20000;

class PosixPipesTest : public ::testing::Test {
 protected:
  // The environment variable is replaced before the pipes are made, so they see only the temporary
  // directory. mkdtemp fills in the X's in place, which is why pattern is the real path
  // afterwards.
  void SetUp() override {
    std::string pattern = "/tmp/tk_plugin_pipes_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied at once because setenv below may invalidate the pointer from getenv. The separate
    // flag tells an unset variable from an empty one.
    if (old != nullptr) oldRuntimeDir_ = old;
    hadRuntimeDir_ = old != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    PluginPipeLimits limits;
    limits.outputStall = milliseconds(500);
    limits.loneHalf = milliseconds(300);
    pipes_ = NewPosixPluginPipes(limits);
    ASSERT_NE(pipes_, nullptr);
    ASSERT_EQ(pipes_->Create(), PipeCreateResult::kCreated);
  }
  void TearDown() override {
    pipes_.reset();
    for (int fd : {input_, output_}) {
      if (fd >= 0) close(fd);
    }
    if (hadRuntimeDir_) {
      setenv("XDG_RUNTIME_DIR", oldRuntimeDir_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::remove_all(dir_);
  }

  // The caller owns the returned descriptor, even when the connect expectation has failed. The
  // path must fit the 108 bytes of sun_path: 27 for the directory, one for the slash and one for
  // the final NUL leave 79 for name.
  int Connect(const char* name) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/" + name;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // WaitForConnection blocks its caller, so it runs on a second thread while this one connects
  // both halves.
  void ConnectBoth() {
    std::thread waiter([&] { EXPECT_TRUE(pipes_->WaitForConnection()); });
    input_ = Connect(kPluginInputSocketName);
    output_ = Connect(kPluginOutputSocketName);
    waiter.join();
    ASSERT_TRUE(pipes_->StartNextRead());
  }

  std::string dir_;
  std::string oldRuntimeDir_;
  bool hadRuntimeDir_ = false;
  std::unique_ptr<PluginPipes> pipes_;
  int input_ = -1;
  int output_ = -1;
};

// True when the service side closed fd within the bound.
bool ClosedByPeer(int fd) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, kBoundMs) != 1) return false;
  char byte;
  // Zero means end of stream. Pending data gives 1 and an error -1, so neither counts as closed.
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(PosixPipesTest, ALoneHalfIsClosedAndAPairThatComesLaterIsServed) {
  std::thread waiter([&] { EXPECT_TRUE(pipes_->WaitForConnection()); });
  int lone = Connect(kPluginOutputSocketName);
  // Waiting for the close first keeps the input connected below from pairing with this lone
  // output.
  EXPECT_TRUE(ClosedByPeer(lone));
  close(lone);
  input_ = Connect(kPluginInputSocketName);
  output_ = Connect(kPluginOutputSocketName);
  waiter.join();
  ASSERT_TRUE(pipes_->StartNextRead());
  // Four length bytes, lowest first, give 1; the single payload byte is 42.
  const char frame[] = {1, 0, 0, 0, 42};
  ASSERT_EQ(send(input_, frame, sizeof frame, 0), 5);
  const char* message = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(pipes_->Wait(kBoundMs, &message, &size), PipeWaitResult::kMessage);
  ASSERT_EQ(size, 1u);
  EXPECT_EQ(message[0], 42);
}

// Output that the plug-in never takes backs up, holds the input back, and
// after the stall limit counts as a plug-in gone.
TEST_F(PosixPipesTest, AnOutputNobodyReadsHoldsTheInputBackAndThenBreaks) {
  ConnectBoth();
  const std::string message(64 * 1024, 'x');
  uint32_t written = 0;
  // Stops at the first backlog; 1000 writes of 64 KiB cap the attempt at 62.5 MiB.
  for (int i = 0; i < 1000 && !pipes_->OutputBacklogged(); ++i) {
    ASSERT_TRUE(pipes_->Write(message.data(), static_cast<uint32_t>(message.size()), &written));
  }
  ASSERT_TRUE(pipes_->OutputBacklogged());
  const char frame[] = {1, 0, 0, 0, 42};
  ASSERT_EQ(send(input_, frame, sizeof frame, 0), 5);

  testing::internal::CaptureStderr();
  PipeWaitResult result = PipeWaitResult::kTimeout;
  // At most 100 waits of 200 ms, 20 seconds in all, against a stall limit of 500 ms.
  for (int i = 0; i < 100 && result != PipeWaitResult::kBroken; ++i) {
    const char* bytes = nullptr;
    uint32_t size = 0;
    result = pipes_->Wait(200, &bytes, &size);
    ASSERT_NE(result, PipeWaitResult::kMessage) << "input read while the output was backlogged";
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, PipeWaitResult::kBroken);
  EXPECT_TRUE(pipes_->ProbeBroken());
  EXPECT_NE(said.find("read nothing"), std::string::npos) << said;
}

}  // namespace
}  // namespace platform::posix
