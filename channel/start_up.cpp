#include "channel/start_up.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "channel/channel.h"
#include "platform/files.h"

namespace {

// An image under way is finished only while the plug-in can still hear of it.
constexpr auto kFinishImageBound = std::chrono::seconds(10);
// A plug-in that is gone waits for nothing: the camera is let go quickly.
constexpr auto kHostGoneBound = std::chrono::seconds(2);
// How long a termination request waits for the pipe thread's orderly end.
constexpr auto kHandOverBound = std::chrono::seconds(20);

}  // namespace

StartUp::StartUp(KelvorTetherService& service, PipeServer& pipeServer)
    : _tetherService(service), m_PipeServer(pipeServer) {
  OrderlyEnd end;
  end.finishImage = [this](bool hostGone) { FinishImage(hostGone); };
  end.endCameraSession = [this](bool hostGone) { EndCameraSession(hostGone); };
  m_PipeServer.SetOrderlyEnd(std::move(end));
}

void StartUp::FinishImage(bool hostGone) {
  _tetherService.Session().KcsFinishImageTransfer(hostGone ? std::chrono::milliseconds(0)
                                                           : kFinishImageBound);
}

void StartUp::EndCameraSession(bool hostGone) {
  if (hostGone) {
    _tetherService.Session().KcsEndTetheringWithin(kHostGoneBound);
  } else {
    _tetherService.Session().KcsEndTethering();
  }
}

// The last step of every way out. Other threads still run, so no static
// destructors: flush and leave. A second caller waits for the first's exit.
void StartUp::ExitAfterTheEnd(int exitCode) {
  if (m_Exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  platform::RemoveOwnPartialFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exitCode);
}

void StartUp::PipeWatchThread() {
  KelvorTetherService* service = &_tetherService;
  const PipeServerEnd end = m_PipeServer.ServePluginPipes(
      *m_pPluginPipes, [service](int32_t messageId, AgLuaTE* messageType, AgLuaTE* messageData) {
        return HandleRemoteCommunicationMessage(service, messageId, messageType, messageData);
      });
  if (end == PipeServerEnd::kNotCreated) return;
  ExitAfterTheEnd(end == PipeServerEnd::kEndRequested ? m_RequestedExitCode.load() : 1);
}

void StartUp::EndServiceInOrder(int exitCode, bool hostGone) {
  if (!hostGone) {
    // The pipe thread writes the last messages itself, so it ends in order
    // when it serves a plug-in; it exits the process.
    m_RequestedExitCode = exitCode;
    if (m_PipeServer.RequestPipeServerEnd()) std::this_thread::sleep_for(kHandOverBound);
  }
  if (m_Exiting.load()) ExitAfterTheEnd(exitCode);  // waits for the exit under way
  // Nobody can hear of an image under way: it is abandoned.
  FinishImage(true);
  if (hostGone) {
    _tetherService.Session().KcsEndTetheringWithin(kHostGoneBound);
  } else {
    _tetherService.Session().KcsShutdown();  // also refuses a session a late plug-in would start
  }
  ExitAfterTheEnd(exitCode);
}

bool StartUp::CreatePipeAndWaitForConnection() {
  if (!m_pPluginPipes) {
    m_pPluginPipes = platform::NewPluginPipes();
    if (!m_pPluginPipes) return false;
  }
  m_PipeServer.SetMessageWaitingSignal(m_pPluginPipes.get());
  try {
    std::thread([this] { PipeWatchThread(); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
