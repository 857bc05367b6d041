// Process start-up of the channel: the one tether service and the pipe
// thread, which ends the process when the plug-in is done with it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "camera/session/kcs.h"
#include "channel/channel.h"
#include "channel/pipe_server.h"
#include "platform/files.h"
#include "platform/plugin_pipes.h"
#include "service/kelvor_tether_service.h"

namespace {

// Set up on the main thread before the pipe thread starts and never
// destroyed: other threads may still use them while the process exits.
struct StartUpState {
  KelvorTetherService* _tetherService = nullptr;
  platform::PluginPipes* m_pPluginPipes = nullptr;
};

StartUpState& State() {
  static StartUpState state;
  return state;
}

// An image under way is finished only while the plug-in can still hear of it.
constexpr auto kFinishImageBound = std::chrono::seconds(10);
// A plug-in that is gone waits for nothing: the camera is let go quickly.
constexpr auto kHostGoneBound = std::chrono::seconds(2);
// How long a termination request waits for the pipe thread's orderly end.
constexpr auto kHandOverBound = std::chrono::seconds(20);

// Whoever ends the process first; the exit code a handed-over end gives.
std::atomic<bool> g_Exiting{false};
std::atomic<int> g_RequestedExitCode{1};

void FinishImage(bool hostGone) {
  KcsFinishImageTransfer(hostGone ? std::chrono::milliseconds(0) : kFinishImageBound);
}

void EndCameraSession(bool hostGone) {
  if (hostGone) {
    KcsEndTetheringWithin(kHostGoneBound);
  } else {
    KcsEndTethering();
  }
}

// The last step of every way out. Other threads still run, so no static
// destructors: flush and leave. A second caller waits for the first's exit.
[[noreturn]] void ExitAfterTheEnd(int exitCode) {
  if (g_Exiting.exchange(true)) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  platform::RemoveOwnPartialFiles();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exitCode);
}

uint32_t PipeWatchThread(platform::PluginPipes* pipes) {
  const PipeServerEnd end = ServePluginPipes(*pipes);
  if (end == PipeServerEnd::kNotCreated) return 0;
  ExitAfterTheEnd(end == PipeServerEnd::kEndRequested ? g_RequestedExitCode.load() : 1);
}

}  // namespace

KelvorTetherService* TetherService() { return State()._tetherService; }

void EndServiceInOrder(int exitCode, bool hostGone) {
  if (!hostGone) {
    // The pipe thread writes the last messages itself, so it ends in order
    // when it serves a plug-in; it exits the process.
    g_RequestedExitCode = exitCode;
    if (RequestPipeServerEnd()) std::this_thread::sleep_for(kHandOverBound);
  }
  if (g_Exiting.load()) ExitAfterTheEnd(exitCode);  // waits for the exit under way
  // Nobody can hear of an image under way: it is abandoned.
  FinishImage(true);
  if (hostGone) {
    KcsEndTetheringWithin(kHostGoneBound);
  } else {
    KcsShutdown();  // also refuses a session that a late plug-in would start
  }
  ExitAfterTheEnd(exitCode);
}

void InitTetherService() {
  // The service's replies and notifications go to the outgoing queue.
  tether_service::SetMessageSink(&SendMessageToClientThen);
  OrderlyEnd end;
  end.finishImage = &FinishImage;
  end.endCameraSession = &EndCameraSession;
  SetOrderlyEnd(end);
  if (State()._tetherService == nullptr) State()._tetherService = new KelvorTetherService();
  CreatePipeAndWaitForConnection();
}

bool CreatePipeAndWaitForConnection() {
  StartUpState& state = State();
  if (state.m_pPluginPipes == nullptr) {
    state.m_pPluginPipes = platform::NewPluginPipes().release();
    if (state.m_pPluginPipes == nullptr) return false;
  }
  SetMessageWaitingSignal(state.m_pPluginPipes);
  try {
    std::thread(PipeWatchThread, state.m_pPluginPipes).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
