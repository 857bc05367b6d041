// The Windows plug-in pipes in-process: a real server (platform::PluginPipes)
// on this thread and the plug-in's end on another, over real named pipes.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/plugin_pipes.h"
#include "platform/win32/win32_plugin_pipes.h"
#include "tests/win32/check.h"
#include "tests/win32/pipe_client.h"

using platform::PipeWaitResult;
using platform::PluginPipes;
using tkwin::PipeClient;
using tkwin::ReceiveResult;

namespace {

constexpr uint32_t kMax = platform::kMaxPluginMessageBytes;

// A server whose pipes exist and whose plug-in has connected both.
struct Connected {
  std::unique_ptr<PluginPipes> pipes = platform::NewPluginPipes();
  PipeClient client;

  // outputFirst: the plug-in opens the output pipe before the input pipe.
  // beforeWait: it does so before the server starts its connection phase.
  bool Connect(bool outputFirst, bool beforeWait) {
    if (pipes == nullptr || pipes->Create() != platform::PipeCreateResult::kCreated) return false;
    auto open = [&] {
      bool ok = outputFirst ? client.ConnectOutput() && client.ConnectInput()
                            : client.ConnectInput() && client.ConnectOutput();
      return ok;
    };
    if (beforeWait) {
      if (!open()) return false;
      return pipes->WaitForConnection();
    }
    std::atomic<bool> opened{false};
    std::thread plugin([&] {
      Sleep(100);  // let the server block in its connection phase
      opened = open();
    });
    bool connected = pipes->WaitForConnection();
    plugin.join();
    return connected && opened;
  }

  // The next Wait result that is not a wake-up or time-out, within seconds.
  PipeWaitResult NextEvent(std::string* message) {
    for (int i = 0; i < 20; ++i) {
      const char* bytes = nullptr;
      uint32_t size = 0;
      PipeWaitResult r = pipes->Wait(500, &bytes, &size);
      if (r == PipeWaitResult::kMessage) message->assign(bytes, size);
      if (r != PipeWaitResult::kTimeout && r != PipeWaitResult::kWoken) return r;
    }
    return PipeWaitResult::kTimeout;
  }
};

TEST(ConnectsInEitherOrderBeforeOrDuringTheConnectionPhase) {
  const struct {
    bool outputFirst;
    bool beforeWait;
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    Connected s;
    REQUIRE(s.Connect(c.outputFirst, c.beforeWait));
    REQUIRE(s.pipes->StartNextRead());
    REQUIRE(s.client.Send("ping"));
    std::string got;
    CHECK(s.NextEvent(&got) == PipeWaitResult::kMessage);
    CHECK_EQ(got, std::string("ping"));
    s.pipes->Close();
  }
}

TEST(MessagesArriveWholeIncludingEmptyAndMaximalOnes) {
  Connected s;
  REQUIRE(s.Connect(false, false));
  // A shutdown request, a 0-byte message, and a message of exactly the
  // maximum size.
  const std::string shutdown = tkwin::Command(12, "shutdown", tkwin::EncodedNil());
  std::string maximal(kMax, '\0');
  for (uint32_t i = 0; i < kMax; ++i) maximal[i] = static_cast<char>(i * 7);
  for (const std::string& m : {shutdown, std::string(), maximal}) {
    REQUIRE(s.pipes->StartNextRead());
    std::thread plugin([&] { s.client.Send(m); });
    std::string got = "unset";
    CHECK(s.NextEvent(&got) == PipeWaitResult::kMessage);
    CHECK_EQ(got.size(), m.size());
    CHECK(got == m);
    plugin.join();
  }
  s.pipes->Close();
}

TEST(AnOversizedMessageIsDiscardedAndTheNextOneServed) {
  Connected s;
  REQUIRE(s.Connect(false, false));
  REQUIRE(s.pipes->StartNextRead());
  const std::string oversized(kMax + 1 + kMax / 2, 'x');
  const std::string next = tkwin::Command(13, "shutdown", tkwin::EncodedNil());
  std::thread plugin([&] {
    s.client.Send(oversized);
    s.client.Send(next);
  });
  std::string got;
  CHECK(s.NextEvent(&got) == PipeWaitResult::kMessage);
  CHECK(got == next);
  plugin.join();
  s.pipes->Close();
}

TEST(WritesReachThePluginAsWholeMessages) {
  Connected s;
  REQUIRE(s.Connect(true, false));
  // A reply: id 7, "ok", then a 37-byte table.
  std::string reply = tkwin::Int32Le(7) + tkwin::EncodedString("ok") + std::string(37, '\x05');
  CHECK_EQ(reply.size(), size_t{52});
  std::string big(kMax, 'b');
  for (const std::string& m : {reply, big}) {
    std::string got;
    std::thread plugin([&] { s.client.Receive(&got, 10000); });
    uint32_t written = 0;
    CHECK(s.pipes->Write(m.data(), static_cast<uint32_t>(m.size()), &written));
    CHECK_EQ(written, static_cast<uint32_t>(m.size()));
    plugin.join();
    CHECK(got == m);
  }
  s.pipes->Close();
}

TEST(WakeIsReportedAndNeverLost) {
  auto pipes = platform::NewPluginPipes();
  REQUIRE(pipes != nullptr);
  pipes->Wake();  // before Create, as the interface allows
  Connected s;
  s.pipes = std::move(pipes);
  REQUIRE(s.Connect(false, false));
  REQUIRE(s.pipes->StartNextRead());
  const char* bytes = nullptr;
  uint32_t size = 0;
  CHECK(s.pipes->Wait(5000, &bytes, &size) == PipeWaitResult::kWoken);
  CHECK(s.pipes->Wait(300, &bytes, &size) == PipeWaitResult::kTimeout);
  std::thread other([&] { s.pipes->Wake(); });
  other.join();
  CHECK(s.pipes->Wait(5000, &bytes, &size) == PipeWaitResult::kWoken);
  s.pipes->Close();
}

TEST(ThePluginClosingItsEndIsABrokenPipe) {
  // Closing while a read is outstanding, closing before the next read is
  // posted, closing only the input pipe, and only the output pipe (seen at
  // the next write).
  for (int variant = 0; variant < 4; ++variant) {
    Connected s;
    REQUIRE(s.Connect(false, false));
    if (variant == 0) {
      REQUIRE(s.pipes->StartNextRead());
      s.client.CloseInput();
      s.client.CloseOutput();
      std::string ignored;
      CHECK(s.NextEvent(&ignored) == PipeWaitResult::kBroken);
      CHECK(s.pipes->ProbeBroken());
    } else if (variant == 1) {
      s.client.CloseInput();
      s.client.CloseOutput();
      Sleep(100);
      s.pipes->StartNextRead();
      std::string ignored;
      CHECK(s.NextEvent(&ignored) == PipeWaitResult::kBroken || s.pipes->ProbeBroken());
    } else if (variant == 2) {
      REQUIRE(s.pipes->StartNextRead());
      CHECK(!s.pipes->ProbeBroken());
      s.client.CloseInput();
      bool broken = false;
      for (int i = 0; i < 50 && !broken; ++i) {
        broken = s.pipes->ProbeBroken();
        if (!broken) Sleep(100);
      }
      CHECK(broken);
    } else {
      REQUIRE(s.pipes->StartNextRead());
      s.client.CloseOutput();
      Sleep(100);
      uint32_t written = 0;
      CHECK(!s.pipes->Write("late", 4, &written));
      CHECK(s.pipes->ProbeBroken());
    }
    s.pipes->Close();
  }
}

TEST(CloseWaitsForThePluginToReadAndFreesThePipeNames) {
  Connected s;
  REQUIRE(s.Connect(false, false));
  REQUIRE(s.pipes->StartNextRead());
  const std::string last = tkwin::Command(12, "shutdownComplete", tkwin::EncodedNil());
  uint32_t written = 0;
  REQUIRE(s.pipes->Write(last.data(), static_cast<uint32_t>(last.size()), &written));
  std::string got;
  std::thread plugin([&] {
    Sleep(200);
    s.client.Receive(&got, 10000);
  });
  s.pipes->Close();
  plugin.join();
  CHECK(got == last);
  std::string after;
  CHECK(s.client.Receive(&after, 2000) == ReceiveResult::kBroken);

  // A new server can create both pipes again.
  Connected again;
  CHECK(again.Connect(true, false));
  again.pipes->Close();
}

// Output the plug-in never reads fills the pipe; the write that then waits
// fails after the stall limit, and the pipes count as broken.
TEST(AWriteThePluginTakesNothingOfFailsAfterTheStallLimit) {
  Connected s;
  s.pipes = platform::win32::NewWin32PluginPipes(500);
  REQUIRE(s.Connect(false, false));
  REQUIRE(s.pipes->StartNextRead());
  const std::string message(kMax / 2, 'w');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    uint32_t written = 0;
    failed = !s.pipes->Write(message.data(), static_cast<uint32_t>(message.size()), &written);
  }
  CHECK(failed);
  CHECK(s.pipes->ProbeBroken());
  s.pipes->Close();
}

constexpr const char* kInputName = tkwin::kInputPipe;
constexpr const char* kOutputName = tkwin::kOutputPipe;

// An instance of name as any process could make it: default security, as
// many instances as it likes.
HANDLE Squat(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

TEST(ANameSomeoneElseHoldsIsRefusedAndSaid) {
  for (const char* name : {kInputName, kOutputName}) {
    HANDLE squatter = Squat(name);
    REQUIRE(squatter != INVALID_HANDLE_VALUE);
    auto pipes = platform::NewPluginPipes();
    REQUIRE(pipes != nullptr);
    CHECK(pipes->Create() == platform::PipeCreateResult::kAnotherInstance);
    CloseHandle(squatter);
    // Free again, both names can be had.
    CHECK(pipes->Create() == platform::PipeCreateResult::kCreated);
    pipes->Close();
  }
}

TEST(WhileServingNoOtherInstanceCanBeMade) {
  Connected s;
  REQUIRE(s.Connect(false, false));
  auto second = platform::NewPluginPipes();
  REQUIRE(second != nullptr);
  CHECK(second->Create() == platform::PipeCreateResult::kAnotherInstance);
  for (const char* name : {kInputName, kOutputName}) {
    HANDLE beside = Squat(name);
    CHECK(beside == INVALID_HANDLE_VALUE);
    if (beside != INVALID_HANDLE_VALUE) CloseHandle(beside);
  }
  // The first still serves.
  REQUIRE(s.pipes->StartNextRead());
  REQUIRE(s.client.Send("ping"));
  std::string got;
  CHECK(s.NextEvent(&got) == PipeWaitResult::kMessage);
  CHECK_EQ(got, std::string("ping"));
  s.pipes->Close();
}

// The SID of this process's user, as text.
std::string OwnSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  BYTE buffer[512];
  DWORD size = 0;
  std::string text;
  char* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

// The descriptor of one pipe as the plug-in sees it, read back through its
// own connection.
TEST(ThePipesLetOnlyTheUserAndSystemIn) {
  for (const char* name : {kInputName, kOutputName}) {
    auto pipes = platform::NewPluginPipes();
    REQUIRE(pipes != nullptr);
    REQUIRE(pipes->Create() == platform::PipeCreateResult::kCreated);
    HANDLE client = CreateFileA(name, READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    REQUIRE(client != INVALID_HANDLE_VALUE);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    REQUIRE(GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) == ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    CHECK(GetSecurityDescriptorControl(descriptor, &control, &revision));
    CHECK((control & SE_DACL_PROTECTED) != 0);
    char* sddl = nullptr;
    REQUIRE(ConvertSecurityDescriptorToStringSecurityDescriptorA(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
    const std::string text = sddl;
    LocalFree(sddl);
    LocalFree(descriptor);
    std::printf("  %s: %s\n", name, text.c_str());
    CHECK(dacl != nullptr && dacl->AceCount == 3);
    CHECK(text.find("(D;;") != std::string::npos && text.find(";;;NU)") != std::string::npos);
    CHECK(text.find(";;;" + OwnSid() + ")") != std::string::npos);
    CHECK(text.find(";;;SY)") != std::string::npos);
    CHECK(text.find(";;;WD)") == std::string::npos && text.find(";;;AN)") == std::string::npos);
    CloseHandle(client);
    pipes->Close();
  }
}

}  // namespace

TEST_MAIN()
