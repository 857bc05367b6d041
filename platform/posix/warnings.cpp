// Warnings on Linux: always a line on standard error, which is where a
// headless service's messages are read, and a desktop dialog as well when a
// display is available. The dialog program is run directly from an argument
// vector (no shell), so the text reaches it verbatim.
#include "platform/warnings.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace platform {

namespace {

// A dialog nobody answers must not hold the calling thread for ever (a
// display that accepts connections but never draws, a user who is away).
constexpr auto kDialogLimit = std::chrono::minutes(10);

bool HasEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

struct DialogCommand {
  std::vector<std::string> argv;
  bool textOnStandardInput;  // xmessage would parse a text argument as options
};

std::vector<DialogCommand> DialogCommands(const char* text, const char* caption) {
  std::vector<DialogCommand> commands;
  commands.push_back(
      {{"zenity", "--error", "--no-markup", "--title", caption, "--text", text}, false});
  commands.push_back({{"kdialog", "--title", caption, "--error", text}, false});
  if (HasEnv("DISPLAY")) {
    commands.push_back({{"xmessage", "-center", "-title", caption, "-buttons", "OK", "-default",
                         "OK", "-file", "-"},
                        true});
  }
  return commands;
}

// Starts argv[0] found on PATH with no inherited descriptors beyond the
// standard three, and signals at their defaults; false when it cannot start.
// stdinFd, when not -1, becomes the program's standard input.
bool Spawn(const std::vector<std::string>& command, int stdinFd, pid_t* pid) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // The channel's diagnostics own standard output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // A dialog holding a copy of a plug-in socket would hide the plug-in's
  // going away from the service.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawnp(pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0;
}

void WaitForDialog(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kDialogLimit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    struct timespec pause = {0, 50L * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

void ShowWarning(const char* text, const char* caption) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "";
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);

  if (!HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY")) return;
  for (const DialogCommand& command : DialogCommands(text, caption)) {
    int textPipe[2] = {-1, -1};
    if (command.textOnStandardInput && pipe2(textPipe, O_CLOEXEC) != 0) continue;
    pid_t pid;
    bool started = Spawn(command.argv, textPipe[0], &pid);
    if (textPipe[0] >= 0) close(textPipe[0]);
    if (started && textPipe[1] >= 0) {
      // A warning is far smaller than a pipe's buffer: this write never waits.
      std::string body = std::string(text) + "\n";
      ssize_t ignored = write(textPipe[1], body.data(), body.size());
      (void)ignored;
    }
    if (textPipe[1] >= 0) close(textPipe[1]);
    if (started) {
      WaitForDialog(pid);
      return;
    }
  }
}

}  // namespace platform
