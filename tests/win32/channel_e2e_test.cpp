// The channel end to end on Windows: the real tether_kelvor.exe, and this
// program as the plug-in on the two named pipes.
#include <windows.h>

#include <string>

#include "tests/win32/check.h"
#include "tests/win32/pipe_client.h"
#include "tests/win32/service_process.h"

using tkwin::Command;
using tkwin::EncodedNil;
using tkwin::Int32Le;
using tkwin::PipeClient;
using tkwin::ReceiveResult;
using tkwin::ServiceProcess;

namespace {

constexpr DWORD kExitWithinMs = 15000;

std::string ServiceExe() { return tkwin::BesideTests("..\\..\\tether_kelvor.exe"); }

// The reply to "shutdown" with the given message id: type "shutdownComplete", data nil.
std::string ShutdownComplete(uint32_t id) {
  return Int32Le(id) + Int32Le(3) + Int32Le(17) + std::string("shutdownComplete") +
         std::string(1, '\0') + Int32Le(1);
}

TEST(ShutdownIsAnsweredInEitherConnectionOrderAndEndsWithExitCode1) {
  for (bool outputFirst : {false, true}) {
    ServiceProcess service(ServiceExe());
    REQUIRE(service.started());
    PipeClient plugin;
    if (outputFirst) {
      REQUIRE(plugin.ConnectOutput());
      REQUIRE(plugin.ConnectInput());
    } else {
      REQUIRE(plugin.ConnectInput());
      REQUIRE(plugin.ConnectOutput());
    }
    REQUIRE(plugin.Send(Command(12, "shutdown", EncodedNil())));
    std::string reply;
    CHECK(plugin.Receive(&reply, 10000) == ReceiveResult::kMessage);
    CHECK_EQ(reply.size(), size_t{33});
    CHECK(reply == ShutdownComplete(12));
    CHECK_EQ(service.WaitForExit(kExitWithinMs), 1L);
    std::string after;
    CHECK(plugin.Receive(&after, 2000) == ReceiveResult::kBroken);
  }
}

TEST(EmptyMalformedAndOversizedMessagesGetNoReplyAndServingGoesOn) {
  ServiceProcess service(ServiceExe());
  REQUIRE(service.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(plugin.ConnectInput());

  std::string oversized = Command(20, "shutdown", EncodedNil());
  oversized.resize(2097152 + 1, '\0');
  const std::string messages[] = {
      std::string(),                               // 0 bytes
      Command(21, "shutdown", Int32Le(9)),         // messageData of tag 9
      oversized,                                   // a shutdown, but too large
      Command(22, "noSuchCommand", EncodedNil()),  // unknown: ignored
  };
  for (const std::string& m : messages) REQUIRE(plugin.Send(m));
  std::string reply;
  CHECK(plugin.Receive(&reply, 2000) == ReceiveResult::kTimeout);

  // Exactly the largest size is served; bytes after messageData are ignored.
  std::string maximal = Command(23, "shutdown", EncodedNil());
  maximal.resize(2097152, 'p');
  REQUIRE(plugin.Send(maximal));
  CHECK(plugin.Receive(&reply, 10000) == ReceiveResult::kMessage);
  CHECK(reply == ShutdownComplete(23));
  CHECK_EQ(service.WaitForExit(kExitWithinMs), 1L);
}

TEST(ThePluginGoingAwayEndsTheServiceWithExitCode1) {
  // Both ends closed while idle; only the input end closed.
  for (bool onlyInput : {false, true}) {
    ServiceProcess service(ServiceExe());
    REQUIRE(service.started());
    PipeClient plugin;
    REQUIRE(plugin.ConnectInput());
    REQUIRE(plugin.ConnectOutput());
    Sleep(300);
    plugin.CloseInput();
    if (!onlyInput) plugin.CloseOutput();
    CHECK_EQ(service.WaitForExit(kExitWithinMs), 1L);
  }
}

// A name someone else created first, or a service already serving: the
// service refuses to serve beside it and exits with code 1.
TEST(AServiceRefusesANameThatIsAlreadyTaken) {
  HANDLE squatter =
      CreateNamedPipeA(tkwin::kOutputPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT,
                       PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  REQUIRE(squatter != INVALID_HANDLE_VALUE);
  {
    ServiceProcess service(ServiceExe());
    REQUIRE(service.started());
    CHECK_EQ(service.WaitForExit(kExitWithinMs), 1L);
  }
  CloseHandle(squatter);

  ServiceProcess first(ServiceExe());
  REQUIRE(first.started());
  PipeClient plugin;
  REQUIRE(plugin.ConnectInput());  // the first has made its pipes
  ServiceProcess second(ServiceExe());
  REQUIRE(second.started());
  CHECK_EQ(second.WaitForExit(kExitWithinMs), 1L);
  REQUIRE(plugin.ConnectOutput());
  REQUIRE(plugin.Send(Command(31, "shutdown", EncodedNil())));
  std::string reply;
  CHECK(plugin.Receive(&reply, 10000) == ReceiveResult::kMessage);
  CHECK(reply == ShutdownComplete(31));
  CHECK_EQ(first.WaitForExit(kExitWithinMs), 1L);
}

}  // namespace

TEST_MAIN()
