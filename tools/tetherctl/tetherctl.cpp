// tetherctl: the tether service driven by hand from a terminal or a script,
// and `tetherctl tether`, the photographer's mode.
#include <cerrno>
#include <csignal>

#include <cstdio>
#include <memory>
#include <system_error>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/tetherctl/arguments.h"
#include "tools/tetherctl/controller.h"
#include "tools/tetherctl/value_text.h"

namespace tetherctl {
namespace {

// The help text is in three pieces: a plain --help prints them in order, while CommandHelp draws
// on the last two for a single command.
constexpr const char* kUsageHead = R"(usage: tetherctl [options] COMMAND [ARGS] [COMMAND [ARGS]...]
       tetherctl [options] tether [--output-dir DIR] [--filename PATTERN] [--overwrite]
                 [--frames N] [--interval S] [--duration S] [--filenumber N]
                 [--hook-script FILE] [--hook-timeout S] [--view [ADDR:]PORT]
       tetherctl COMMAND --help

Drives the tether service; the commands run in order over one connection.
When no service is serving, tetherctl starts one, which ends with tetherctl.

)";

// CommandHelp also returns this piece by itself for tether, so it must make sense without the text
// around it.
constexpr const char* kTetherHelp =
    R"(tether: the photographer's mode. Lists and connects the camera, then saves
every image it delivers (from its own shutter button, or with --interval
from a release every S seconds, the first right after connecting) into a
folder, one line per image: "saved DIR/NAME  BYTES bytes  SECONDS s". An
unplugged camera is waited for and connected again. The output folder and
the hook are checked before the service starts. Ctrl-C (or SIGTERM)
finishes the download in progress, ends the session, and exits 130 (143);
a second Ctrl-C abandons that download (the image stays on the camera).
SIGUSR1 releases the shutter; SIGUSR2 ends after the download in progress
and exits 0.
  --output-dir DIR     where images go (default: the current folder);
                       created if missing
  --filename PATTERN   the name of each image (default: the camera's own):
                       %f the camera's file name without its extension,
                       %C its extension, %n a running number (four digits;
                       %03n three), on from the highest the folder already
                       holds for the pattern, %Y %m %d %H %M %S the local
                       time of the download, %% a percent sign; no '/' or '..'
  --filenumber N       %n starts at N
  --overwrite          replace a file of the same name; without it the new
                       image is named NAME-1.EXT, NAME-2.EXT ...
  --frames N           end after N images (a RAW+JPEG shot counts two, an
                       image kept after a failed move or skipped one)
  --interval S         release the shutter every S seconds
  --duration S         end after S seconds (once the download in progress
                       is saved)
  --hook-script FILE   run FILE (no shell) with ACTION=init before connecting,
                       start once first connected, download (with ARGUMENT= the
                       saved file's full path) after each image, stop at the
                       end; its output goes to standard error. A failing init
                       stops tetherctl (exit 1); a later failure is reported
                       without stopping. Hooks run one at a time beside the
                       tethering: images are saved as they come
  --hook-timeout S     a hook running longer is killed, with its process
                       group, and reported (default 60)
  --view [ADDR:]PORT   serve a live viewer of the shoot to a browser at
                       http://ADDR:PORT/ (ADDR 127.0.0.1 unless given, PORT
                       0 for a free one); its address, with the token that
                       lets a browser in, goes to standard error ("viewer"
                       line under --json)
An image is moved only once downloaded (copied, synced and renamed across
file systems); if the move fails it stays in the temporary folder and the
error says where.
)";

// CommandHelp searches this text by its layout: a command's line starts with two spaces, the name
// and a space, and its continuation lines start with 23 spaces. Changing the indentation changes
// what COMMAND --help prints.
constexpr const char* kUsageTail = R"(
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
  --debug-logfile FILE tetherctl's diagnostic lines and the service's
                       standard error, time-stamped, into FILE
  -h, --help           this text (after a command: that command's help)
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

exit status: 0 done, 1 usage (or the output folder, the hook or the debug
log cannot be used, or the init hook failed), 2 no service (or it went
away), 3 no camera, connection refused or not connected, 4 the camera did
not deliver in time, 5 an image was not saved (kept in the temporary folder
after a failed move, or skipped by the service), 130 interrupted (SIGINT),
143 terminated (SIGTERM).
)";

// One command's lines of the commands list, and where to read the rest.
std::string CommandHelp(const std::string& name) {
  // tether is answered from its own long text, since its entry in the commands list just points
  // there.
  if (name == "tether")
    return std::string(kTetherHelp) + "\nThe global options: tetherctl --help\n";
  std::istringstream lines(kUsageTail);
  std::string help;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // The space after the name keeps "capture" from matching the capture-info line, while both
    // capture entries, [N] and --hold S, match and are printed.
    const bool starts = line.rfind("  " + name + " ", 0) == 0 || line == "  " + name;
    const bool continues = line.rfind(std::string(23, ' '), 0) == 0;
    // A matching line turns copying on, and indented lines keep it on; another command or an
    // unindented line turns it off. The scan runs to the end of the text because a command may
    // have a second entry further down.
    inside = starts || (inside && continues);
    if (inside) help += line + "\n";
  }
  return "usage: tetherctl [options] " + name + "\n" + help +
         "\nThe global options: tetherctl --help\n";
}

// A plain line, without the pointer to the help.
int Fail(bool json, const std::string& error) {
  // Under --json the error goes to standard output with the other JSON lines; as plain text it
  // goes to standard error, away from the results.
  if (json) {
    std::printf("%s\n", JsonLine("error").Text("message", error).str().c_str());
  } else {
    std::fprintf(stderr, "tetherctl: %s\n", error.c_str());
  }
  // Returned from here so that a caller can report and pick the exit status in one statement.
  return kExitUsage;
}

// A refused command line also points at the help.
int Refuse(bool json, const std::string& error) {
  // The pointer to the help is added to the plain text alone; the JSON message holds just the
  // error.
  return Fail(json, json ? error : error + " (tetherctl --help tells more)");
}

// Commands from standard input, one line at a time; a refused line is
// reported and skipped.
int RunStandardInput(Controller* controller) {
  std::string line;
  while (std::getline(std::cin, line)) {
    // Words are split at white space and quotes have no special meaning, so a folder name with a
    // space in it arrives as two words.
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // A blank line yields no words and is passed over without reaching the parser.
    if (words.empty()) continue;
    std::vector<Command> commands;
    std::string error;
    // The whole line is parsed before its first command runs, so a mistake in the last word keeps
    // the earlier commands of that line from running too.
    if (!ParseCommandLine(words, &commands, &error)) {
      controller->Error(error);
      continue;
    }
    for (const Command& command : commands) {
      int rc = controller->Run(command);
      // Other failures do not end the input, and the next command still gets its turn. Reading
      // stops when the service is gone or on a status from 128 up, which stands for a signal:
      // SIGINT is 2, so 128 + 2 gives 130.
      if (rc == kExitNoService || rc >= 128) return rc;
    }
  }
  // The end of input counts as success even if a command failed on the way, so Main goes on to
  // what follows "-" on the command line.
  return kExitOk;
}

// The order matters: help and version are answered first, then the folder, the hook and the debug
// log are checked, and after that the signal handlers are installed and the controller is opened.
// A mistake found in the earlier steps returns before a Controller exists. The value returned is
// the exit status of the process.
int Main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  Arguments arguments = ParseArguments(words);
  if (!arguments.error.empty()) {
    bool json = false;
    // The raw words are searched because parsing failed, perhaps before it came to --json; a
    // refused word followed by --json still gets its error as JSON.
    for (const std::string& word : words) json = json || word == "--json";
    return Refuse(json, arguments.error);
  }
  if (arguments.help) {
    // Both --help without a command and the help of "-" lead to the full text.
    if (!arguments.helpFor.empty() && arguments.helpFor != "-") {
      std::fputs(CommandHelp(arguments.helpFor).c_str(), stdout);
    } else {
      std::printf("%s%s%s", kUsageHead, kTetherHelp, kUsageTail);
    }
    return kExitOk;
  }
  if (arguments.version) {
    std::printf("tetherctl %s\n", TK_VERSION);
    return kExitOk;
  }

  // Mistakes in the folder or the hook are told before the camera fires.
  for (const Command& command : arguments.commands) {
    // A tether command that comes later through standard input is not known here; TetherMode
    // repeats the same check when it starts.
    if (command.name != "tether") continue;
    // The check creates a missing output folder, so the folder can exist afterwards even if no
    // service is reached.
    if (std::string problem = CheckTetherSettings(command.tether); !problem.empty()) {
      return Fail(arguments.options.json, problem);
    }
  }
  // Declared before the controller and so destroyed after it: the controller is given the bare
  // pointer, and the file must stay open as long as it may write. With no log the pointer is null
  // and fclose is not called.
  std::unique_ptr<FILE, int (*)(FILE*)> debugLog(nullptr, std::fclose);
  if (const std::string& path = arguments.options.debugLogFile; !path.empty()) {
    // "w" empties a log left by an earlier run; "e" sets close-on-exec, so programs started from
    // here do not inherit the file.
    debugLog.reset(std::fopen(path.c_str(), "we"));
    if (!debugLog) {
      return Fail(arguments.options.json, "the debug log " + path + " cannot be written: " +
                                              std::generic_category().message(errno));
    }
  }

  // Zeroed flags leave out SA_RESTART, so a signal makes a blocking wait return early instead of
  // resuming it, and the request is noticed sooner.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Installed before the controller opens, so a Ctrl-C during the start already goes to OnSignal
  // instead of ending the process on the spot.
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaction(s, &action, nullptr);
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of killing the
  // process before the session can be ended.
  signal(SIGPIPE, SIG_IGN);

  Controller controller(arguments.options);
  // Set before Open, so that the log is in place while the service is being reached.
  controller.SetDebugLog(debugLog.get());
  int rc = controller.Open();
  if (rc != kExitOk) return rc;
  for (const Command& command : arguments.commands) {
    rc = command.name == "-" ? RunStandardInput(&controller) : controller.Run(command);
    // Unlike on standard input, the first failure drops the commands that remain. shutdown stops
    // the loop even when it succeeds, since it ends the service that later commands would need.
    if (rc != kExitOk || command.name == "shutdown") break;
  }
  // Reached after a failed command as well; rc still holds that command's status.
  controller.Close();
  return rc;
}

}  // namespace
}  // namespace tetherctl

int main(int argc, char** argv) { return tetherctl::Main(argc, argv); }
