// Process start-up of the channel: the one tether service and the pipe
// thread, which ends the process when the plug-in is done with it.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "channel/channel.h"
#include "channel/pipe_server.h"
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

uint32_t PipeWatchThread(platform::PluginPipes* pipes) {
  if (ServePluginPipes(*pipes) == PipeServerEnd::kNotCreated) return 0;
  // Other threads still run, so no static destructors: flush and leave.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

KelvorTetherService* TetherService() { return State()._tetherService; }

void InitTetherService() {
  // The service's replies and notifications go to the outgoing queue.
  tether_service::SetMessageSink(&SendMessageToClient);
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
