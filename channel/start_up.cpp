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

KelvorTetherService* _tetherService = nullptr;

namespace {

// Created on the main thread before the pipe thread starts, never destroyed:
// other threads may still wake it while the process exits.
platform::PluginPipes* m_pPluginPipes = nullptr;

uint32_t PipeWatchThread(void* /*lpvParam*/) {
  if (ServePluginPipes(*m_pPluginPipes) == PipeServerEnd::kNotCreated) return 0;
  // Other threads still run, so no static destructors: flush and leave.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

void InitTetherService() {
  if (_tetherService == nullptr) _tetherService = new KelvorTetherService();
  CreatePipeAndWaitForConnection();
}

bool CreatePipeAndWaitForConnection() {
  if (m_pPluginPipes == nullptr) {
    m_pPluginPipes = platform::NewPluginPipes().release();
    if (m_pPluginPipes == nullptr) return false;
  }
  SetMessageWaitingSignal(m_pPluginPipes);
  try {
    std::thread(PipeWatchThread, nullptr).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}
