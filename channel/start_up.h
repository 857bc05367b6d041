// The channel's start and end for the process: the pipe thread that serves
// the plug-in and ends the process when the plug-in is done with it, and the
// orderly end that every way out takes. main() builds one, after the
// service and the pipe server it is given, and keeps it for the life of the
// process.
#ifndef TETHER_KELVOR_CHANNEL_START_UP_H_
#define TETHER_KELVOR_CHANNEL_START_UP_H_

#include <atomic>
#include <memory>

#include "channel/pipe_server.h"
#include "platform/plugin_pipes.h"
#include "service/kelvor_tether_service.h"

class StartUp {
 public:
  // Hands the service's part in an orderly end to the pipe server.
  StartUp(KelvorTetherService& service, PipeServer& pipeServer);
  StartUp(const StartUp&) = delete;
  StartUp& operator=(const StartUp&) = delete;

  // Creates the pipes and starts the pipe thread, which sends the service's
  // replies and hands it the plug-in's commands; true when started.
  bool CreatePipeAndWaitForConnection();

  // Ends the service in order from any thread and exits with exitCode: the
  // image being downloaded is finished and announced (at most 10 s) when the
  // plug-in can still hear of it, else abandoned unacknowledged; the camera
  // leaves vendor mode (bounded to 2 s when hostGone); the temporary file of
  // an image is removed. Used on SIGTERM and SIGINT, and on an allocation
  // failure (hostGone: nothing more is sent). Only the first call runs; a
  // later one waits for the exit.
  [[noreturn]] void EndServiceInOrder(int exitCode, bool hostGone);

 private:
  void FinishImage(bool hostGone);
  void EndCameraSession(bool hostGone);
  [[noreturn]] void ExitAfterTheEnd(int exitCode);
  void PipeWatchThread();

  KelvorTetherService& _tetherService;
  PipeServer& m_PipeServer;
  std::unique_ptr<platform::PluginPipes> m_pPluginPipes;  // made on the main thread
  // Whoever ends the process first; the exit code a handed-over end gives.
  std::atomic<bool> m_Exiting{false};
  std::atomic<int> m_RequestedExitCode{1};
};

#endif  // TETHER_KELVOR_CHANNEL_START_UP_H_
