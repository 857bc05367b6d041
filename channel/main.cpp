// The service process. It normally ends from the pipe thread (exit code 1
// after "shutdown" or a broken pipe). A termination request (SIGINT,
// SIGTERM) ends the loop of the host window instead: the service ends in
// order and the process exits with 0, as after the window closes.
//
// A plug-in starts it without arguments, and then it reads no command line;
// only "--version" or "--help" alone answer and exit, for a person at a shell.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "camera/session/kcs.h"
#include "channel/channel.h"
#include "channel/out_of_memory.h"
#include "channel/pipe_server.h"
#include "channel/start_up.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/image_folder.h"
#include "platform/main_loop.h"
#include "service/kelvor_tether_service.h"
#include "ui/host_window.h"

namespace {

constexpr char kHelp[] =
    "usage: tether_kelvor [--version | --help]\n"
    "\n"
    "The tethered-capture service for the KELVOR QX90 camera. A photo\n"
    "application's tethering plug-in (or tetherctl) starts it without\n"
    "arguments and drives it over two message pipes; it serves that one\n"
    "client and ends when the client sends \"shutdown\" or goes away.\n"
    "See tether_kelvor(1).\n";

// True when the command line was one of the two questions, answered.
bool AnswerQuestion(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("tether_kelvor %s\n", TK_VERSION);
    return true;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return true;
  }
  return false;
}

// Partial image files that no running service holds were left by one that
// died, in the image folder or (before there was one) beside it.
void RemoveAbandonedPartialFiles() {
  platform::RemoveAbandonedPartialFiles(platform::GetTempFolderPath());
  const std::string imageFolder = platform::ExistingImageFolder();
  if (!imageFolder.empty() && imageFolder != platform::GetTempFolderPath()) {
    platform::RemoveAbandonedPartialFiles(imageFolder);
  }
}

}  // namespace

// The objects live until the process exits from one of the ways out, none
// of which returns: other threads still use them then.
int RunTetherKelvor(int argc, char** argv,
                    platform::PortableDeviceManagerFactory deviceManagerFactory) {
  if (AnswerQuestion(argc, argv)) return 0;
  platform::PrepareProcess();
  platform::SystemClock clock;
  // The service's replies and notifications go to the pipe server's queue;
  // the service owns the camera session, which reports back to it.
  PipeServer pipeServer;
  KelvorTetherService service(pipeServer, std::move(deviceManagerFactory), clock);
  StartUp startUp(service, pipeServer);
  // After PrepareProcess, so that its threads leave the termination signals
  // to the main loop. Out of memory: nothing more is sent to the plug-in,
  // and the service ends in order (vendor mode off, the image under way
  // abandoned and its file removed) with exit code 1.
  InstallOutOfMemoryExit([&startUp] { startUp.EndServiceInOrder(1, true); });
  RemoveAbandonedPartialFiles();
  startUp.CreatePipeAndWaitForConnection();
  camera_session::KelvorCameraSession& session = service.Session();
  HostWindow([&session] { session.KcsOnChangedUsbDevicesConnect(); },
             [&session] { session.KcsCheckForMissedDeviceChange(); })
      .Run();
  startUp.EndServiceInOrder(0, false);
}

int main(int argc, char** argv) {
  return RunTetherKelvor(argc, argv, &platform::CreatePortableDeviceManager);
}
