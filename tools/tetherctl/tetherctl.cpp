// tetherctl: the tether service driven by hand from a terminal or a script,
// and `tetherctl tether`, the photographer's mode.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tetherctl/arguments.h"
#include "tools/tetherctl/controller.h"
#include "tools/tetherctl/value_text.h"

namespace tetherctl {
namespace {

constexpr const char* kUsage = R"(usage: tetherctl [options] COMMAND [ARGS] [COMMAND [ARGS]...]
       tetherctl [options] tether [--output-dir DIR] [--filename PATTERN] [--overwrite]
                 [--frames N] [--interval SECONDS] [--hook-script FILE]

Drives the tether service; the commands run in order over one connection.
When no service is serving, tetherctl starts one, which ends with tetherctl.

tether: the photographer's mode. Lists and connects the camera, then saves
every image it delivers (from its own shutter button, or with --interval
from a release every S seconds, the first right after connecting) into a
folder, one line per image: "saved DIR/NAME  BYTES bytes  SECONDS s". An
unplugged camera is waited for and connected again; Ctrl-C (or SIGTERM)
finishes the download in progress, ends the session, and exits 130 (143).
  --output-dir DIR     where images go (default: the current folder);
                       created if missing
  --filename PATTERN   the name of each image (default: the camera's own):
                       %f the camera's file name without its extension,
                       %C its extension, %n a running number from 0001,
                       %Y %m %d %H %M %S the local time of the download,
                       %% a percent sign; no '/' or '..'
  --overwrite          replace a file of the same name; without it the new
                       image is named NAME-1.EXT, NAME-2.EXT ...
  --frames N           end after N images (a RAW+JPEG shot counts two, an
                       image kept after a failed move one)
  --interval S         release the shutter every S seconds
  --hook-script FILE   run FILE (no shell) with ACTION=init before connecting,
                       start once first connected, download (with ARGUMENT= the
                       saved file's full path) after each image, stop at the
                       end; its output goes to standard error, and a failure
                       is reported without stopping
An image is moved only once downloaded (copied, synced and renamed across
file systems); if the move fails it stays in the temporary folder and the
error says where.

commands:
  list                 the supported camera attached, if exactly one is
  info                 the current camera's name
  connect              open a tethering session with the camera (lists
                       first when needed)
  settings             ISO, shutter, aperture and white balance (after a
                       connect, waits for the camera's first report)
  capture [N]          release N times (default 1); prints each file's path
                       and size once it is downloaded
  capture --hold S     release, wait S seconds, end the release (continuous
                       drive or bulb); prints every file that comes
  capture-info         the latest image: id, size, path
  watch [S]            print every notification as it comes, for S seconds
                       (default: until interrupted)
  disconnect           end the session (the camera leaves its vendor mode)
  shutdown             end the session and the service
  tether [OPTIONS]     the photographer's mode, above
  -                    read further commands from standard input, one a line
settings and capture need a connect first, else they fail with
"not connected".

options (anywhere on the line; --opt=value works as --opt value):
  --json               one JSON object a line instead of text
  --timeout S          longest wait for the service or the camera (default 30)
  --service PATH       the service binary to start (default: tether_kelvor
                       beside tetherctl, then on PATH)
  --no-start           fail instead of starting a service
  --quiet              no progress lines on standard error
  -h, --help           this text
  --version            "tetherctl VERSION"

JSON lines (--json): every line is an object with a "type", and one key name
per thing in every line:
  {"type":"camera","device_id":S,"name":S,"serial_number":N}    list, info
  {"type":"connected","name":S}                                 connect
  {"type":"settings","aperture":N,"iso_speed":N,"shutter":S,"white_balance":S}
  {"type":"image","capture_id":N,"file_path":S,"file_size":N,"has_sidecar":N}
                                                      capture, capture-info
  {"type":"saved","capture_id":N,"file_path":S,"file_size":N,"seconds":N,
   "number":N}                                         tether, one an image
  {"type":"skipped","capture_id":N,"file_path":S}  an announced image the
                       camera never delivered (the service gave it up)
  {"type":"camera_removed"}                        tether, camera unplugged
  {"type":"notification","notification":NAME,...}  watch: the notification's
                       fields under the same key names (deviceAdded,
                       deviceRemoved, cameraSettingsChanged, objectWasAdded,
                       fileDownloadComplete)
  {"type":"disconnected"}  {"type":"shutdown"}
  {"type":"error","message":S}   every failure, on standard output as well

exit status: 0 done, 1 usage (or the output folder cannot be made), 2 no
service (or it went away), 3 no camera, connection refused or not connected,
4 the camera did not deliver in time, 5 an image could not be moved into
the output folder (it was kept), 130 interrupted (SIGINT), 143 terminated
(SIGTERM).
)";

void OnSignal(int signal) { NoteSignal(signal); }

int Refuse(bool json, const std::string& error) {
  if (json) {
    std::printf("%s\n", JsonLine("error").Text("message", error).str().c_str());
  } else {
    std::fprintf(stderr, "tetherctl: %s (tetherctl --help tells more)\n", error.c_str());
  }
  return kExitUsage;
}

// Commands from standard input, one line at a time; a refused line is
// reported and skipped.
int RunStandardInput(Controller* controller) {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) continue;
    std::vector<Command> commands;
    std::string error;
    if (!ParseCommandLine(words, &commands, &error)) {
      controller->Error(error);
      continue;
    }
    for (const Command& command : commands) {
      int rc = controller->Run(command);
      if (rc == kExitNoService || rc >= 128) return rc;
    }
  }
  return kExitOk;
}

int Main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Arguments arguments = ParseArguments(words);
  if (!arguments.error.empty()) {
    bool json = false;
    for (const std::string& word : words) json = json || word == "--json";
    return Refuse(json, arguments.error);
  }
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (arguments.version) {
    std::printf("tetherctl %s\n", TK_VERSION);
    return kExitOk;
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Controller controller(arguments.options);
  int rc = controller.Open();
  if (rc != kExitOk) return rc;
  for (const Command& command : arguments.commands) {
    rc = command.name == "-" ? RunStandardInput(&controller) : controller.Run(command);
    if (rc != kExitOk || command.name == "shutdown") break;
  }
  controller.Close();
  return rc;
}

}  // namespace
}  // namespace tetherctl

int main(int argc, char** argv) { return tetherctl::Main(argc, argv); }
