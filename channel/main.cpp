// The service process. It normally ends from the pipe thread (exit code 1
// after "shutdown" or a broken pipe). A termination request (SIGINT,
// SIGTERM) ends the loop of the host window instead: the camera session is
// closed in order and the process exits with 0, as after the window closes.
#include <cstdio>
#include <cstdlib>

#include "camera/session/kcs.h"
#include "channel/channel.h"
#include "platform/main_loop.h"
#include "ui/host_window.h"

int main() {
  platform::PrepareProcess();
  InitTetherService();
  RunHostWindow();
  KcsShutdown();
  // The pipe thread may still be serving; static destructors must not run
  // under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
