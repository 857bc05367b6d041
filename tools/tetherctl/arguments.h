// tetherctl's command line: global options anywhere, commands in order,
// each with its own arguments and options. Everything is checked here,
// before any service is started; "--opt=value" is the same as "--opt value".
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_ARGUMENTS_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_ARGUMENTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tetherctl/viewer/access.h"

namespace tetherctl {

struct Options {
  bool json = false;
  bool quiet = false;
  bool noStart = false;
  int64_t timeoutMs = 30000;
  std::string service;
  std::string debugLogFile;  // tetherctl's and the service's diagnostics, time-stamped
};

// `tetherctl tether`: the photographer's mode.
struct TetherSettings {
  std::string outputDir = ".";
  std::string filePattern;  // empty: the camera's own file name
  bool overwrite = false;
  int64_t frames = 0;          // 0: until interrupted
  double intervalSeconds = 0;  // 0: only the camera's own shutter
  std::string hookScript;
  double hookTimeoutSeconds = 60;
  int64_t fileNumber = 0;      // the first %n; 0: after the highest already in the folder
  double durationSeconds = 0;  // 0: no time limit
  bool view = false;           // --view: the live viewer, listening here
  viewer::ViewAddress viewAddress;
};

struct Command {
  std::string name;          // "list", "capture", "tether", "-" ...
  int64_t count = 1;         // capture N
  double holdSeconds = -1;   // capture --hold S; negative: no hold
  double watchSeconds = -1;  // watch S; negative: until interrupted
  TetherSettings tether;
};

struct Arguments {
  Options options;
  std::vector<Command> commands;
  bool help = false;
  std::string helpFor;  // the command whose --help was asked; empty: the whole help
  bool version = false;
  std::string error;  // non-empty: the command line is refused, and why
};

// argv without the program name.
Arguments ParseArguments(const std::vector<std::string>& words);

// One line of commands read from standard input after "-": commands and
// their options only. False, with *error, when the line is refused.
bool ParseCommandLine(const std::vector<std::string>& words, std::vector<Command>* commands,
                      std::string* error);

// The longest wait tetherctl accepts, in seconds (about 100 years): any
// longer is "until interrupted" in all but name, and would overflow.
constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_ARGUMENTS_H_
