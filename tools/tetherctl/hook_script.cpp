#include "tools/tetherctl/hook_script.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <vector>

extern char** environ;

namespace tetherctl {

std::string RunHookScript(const std::string& script, const std::string& action,
                          const std::string& argument) {
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "ACTION=", 7) == 0 || strncmp(*e, "ARGUMENT=", 9) == 0) continue;
    variables.push_back(*e);
  }
  variables.push_back("ACTION=" + action);
  if (!argument.empty()) variables.push_back("ARGUMENT=" + argument);
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = script;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, script.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  const std::string what = "the hook script " + script + " (ACTION=" + action + ")";
  if (rc != 0) return what + " could not be started: " + std::generic_category().message(rc);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return what + ": " + std::generic_category().message(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status))
    return what + " failed with exit status " + std::to_string(WEXITSTATUS(status));
  return what + " was ended by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace tetherctl
