// The --hook-script: a program run without a shell at each step of a
// tether session, told the step by the environment: ACTION is "init",
// "start", "download" (with ARGUMENT, the saved file's full path) or
// "stop". Its standard output goes to tetherctl's standard error, so that
// it cannot break tetherctl's own output lines.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_

#include <string>

namespace tetherctl {

// Runs script and waits for it. Empty on success (exit status 0), else what
// went wrong: not started, its exit status or the signal that ended it.
std::string RunHookScript(const std::string& script, const std::string& action,
                          const std::string& argument);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_
