/*
 * Starts hook programs as child processes and watches them by polling, so nothing moves unless the
 * caller calls in. A job goes from Queue through Poll to Start, and its end is noticed by Reap or
 * forced by Kill. running_ holds the process id of the one hook in progress, or -1 when there is
 * none, and the other methods decide by it what may happen next. Failures of queued hooks go to
 * report_, while RunNow returns the failure of its own.
 */
#include "tools/tetherctl/hook_script.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tetherctl {
namespace {

std::string Message(int error) { return std::generic_category().message(error); }

std::vector<std::string> Environment(const std::string& action, const std::string& argument) {
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited values are dropped, so the hook finds one ACTION, and no ARGUMENT left over from
    // tetherctl's own environment when this step has none.
    if (strncmp(*e, "ACTION=", 7) == 0 || strncmp(*e, "ARGUMENT=", 9) == 0) continue;
    variables.emplace_back(*e);
  }
  variables.push_back("ACTION=" + action);
  if (!argument.empty()) variables.push_back("ARGUMENT=" + argument);
  return variables;
}

// The hook in a process group of its own, with the signals tetherctl
// ignores or blocks back at their defaults.
int Spawn(const std::string& script, std::vector<std::string> variables, pid_t* pid) {
  // The pointers lead into variables, a by-value parameter that must outlive the posix_spawn call
  // and not change before it.
  std::vector<char*> envp;
  envp.reserve(variables.size() + 1);
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = script;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Without its flag, each of the attributes set below would be ignored.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child's own process id the group id, which is what lets Kill signal the group as
  // -running_.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // posix_spawn returns its error instead of setting errno, so callers must use rc.
  const int rc = posix_spawn(pid, script.c_str(), &actions, &attributes, argv, envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

std::string Seconds(HookRunner::Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

std::string CheckHookScript(const std::string& script) {
  struct stat st {};
  const std::string what = "the hook script " + script;
  if (stat(script.c_str(), &st) != 0) return what + " cannot be found: " + Message(errno);
  if (!S_ISREG(st.st_mode)) return what + " is not a file";
  if (access(script.c_str(), X_OK) != 0) {
    return what + " is not executable (chmod +x " + script + ")";
  }
  // Run without a shell, a script needs its interpreter named; a program is
  // an ELF file.
  char start[4] = {};
  const int fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open and a failed read both end as n < 0, so one test reports either by errno. An
  // empty file gives 0 and is refused further down as having no #! line.
  const ssize_t n = fd < 0 ? -1 : read(fd, start, sizeof start);
  if (fd >= 0) close(fd);
  if (n < 0) return what + " cannot be read: " + Message(errno);
  const bool interpreted = n >= 2 && start[0] == '#' && start[1] == '!';
  constexpr char kElfMagic[] = {0x7f, 'E', 'L', 'F'};
  const bool elf = n == 4 && std::memcmp(start, kElfMagic, sizeof kElfMagic) == 0;
  if (!interpreted && !elf) {
    return what + " does not start with a #! line naming its interpreter (#!/bin/sh)";
  }
  return "";
}

HookRunner::HookRunner(std::string script, Clock::duration limit,
                       std::function<void(const std::string&)> report)
    : script_(std::move(script)), limit_(limit), report_(std::move(report)) {}

// Jobs still queued are dropped without a line to report_; Drain is what reports them.
HookRunner::~HookRunner() { Kill(); }

std::string HookRunner::Describe(const Job& job) const {
  return "the hook script " + script_ + " (ACTION=" + job.action + ")";
}

// Expects no hook to be running: running_ is overwritten, and a process noted there before would
// never be waited for. A failed start leaves it at -1, so Poll can go on to the next job.
std::string HookRunner::Start(const Job& job) {
  pid_t pid = -1;
  const int rc = Spawn(script_, Environment(job.action, job.argument), &pid);
  if (rc == ENOEXEC) {
    return Describe(job) + " cannot be run: it is no program (a script starts with a #! line)";
  }
  if (rc != 0) return Describe(job) + " could not be started: " + Message(rc);
  running_ = pid;
  runningJob_ = job;
  startedAt_ = Clock::now();
  return "";
}

// Needs a process id in running_, since waitpid with -1 would take any child of tetherctl. An
// interrupted call counts as still running and is repeated at the next poll.
bool HookRunner::Reap(std::string* failure) {
  int status = 0;
  const pid_t done = waitpid(running_, &status, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return false;
  // Once waited for, the process id may be reused, so a later Kill must not find it here.
  running_ = -1;
  failure->clear();
  if (done < 0) {
    *failure = Describe(runningJob_) + ": " + Message(errno);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    *failure =
        Describe(runningJob_) + " failed with exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    *failure = Describe(runningJob_) + " was ended by signal " + std::to_string(WTERMSIG(status));
  }
  return true;
}

void HookRunner::Kill() {
  if (running_ < 0) return;
  // The negative id reaches the whole group, including processes the hook started that stayed in
  // it. The wait that follows collects the hook, so that it does not remain as a zombie.
  kill(-running_, SIGKILL);
  while (waitpid(running_, nullptr, 0) < 0 && errno == EINTR) {
  }
  running_ = -1;
}

// Loops until a hook is running within its limit or the queue is empty. If the first of three jobs
// cannot start, it is reported, the second is started and the third stays queued. report_ must not
// call back into Queue or Poll: a hook started there would be overwritten by the next Start.
void HookRunner::Poll() {
  for (;;) {
    if (running_ >= 0) {
      std::string failure;
      // Reap comes before the limit test, so a hook that has already ended is judged by its exit
      // status even when noticed late.
      if (Reap(&failure)) {
        if (!failure.empty()) report_(failure);
      } else if (Clock::now() - startedAt_ >= limit_) {
        Kill();
        // runningJob_ still names the hook after Kill, which resets only running_.
        report_(Describe(runningJob_) + " ran past its limit of " + Seconds(limit_) +
                " s and was stopped (--hook-timeout)");
      } else {
        return;
      }
    }
    if (queued_.empty()) return;
    Job job = std::move(queued_.front());
    queued_.pop_front();
    std::string failure = Start(job);
    if (!failure.empty()) report_(failure);
  }
}

void HookRunner::Queue(const std::string& action, const std::string& argument) {
  queued_.push_back({action, argument});
  Poll();
}

// With time_point::max() as the deadline the wait is still bounded, as Poll stops each hook at its
// own limit.
void HookRunner::Drain(Clock::time_point deadline) {
  for (Poll(); running_ >= 0 || !queued_.empty(); Poll()) {
    if (Clock::now() >= deadline) {
      if (running_ >= 0) {
        Kill();
        report_(Describe(runningJob_) + " was stopped: tetherctl is ending");
      }
      // ARGUMENT is included so that the user can see which saved files had no hook run for them.
      for (const Job& job : queued_) {
        report_(Describe(job) + " was not run: tetherctl is ending" +
                (job.argument.empty() ? std::string() : " (ARGUMENT=" + job.argument + ")"));
      }
      queued_.clear();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HookRunner::RunNow(const std::string& action, const std::string& argument,
                               const std::function<bool()>& stop) {
  // Empties the queue first, which keeps the order and leaves running_ free for Start. stop is
  // first asked once this hook runs.
  Drain(Clock::time_point::max());
  std::string failure = Start({action, argument});
  if (!failure.empty()) return failure;
  // Counted from this hook's own start, so time spent on the queued ones does not shorten it.
  const auto deadline = startedAt_ + limit_;
  for (;;) {
    // Reap clears failure when the hook succeeded, so this returns an empty string then.
    if (Reap(&failure)) return failure;
    if (stop()) {
      Kill();
      return Describe({action, argument}) + " was stopped: tetherctl is ending";
    }
    if (Clock::now() >= deadline) {
      Kill();
      return Describe({action, argument}) + " ran past its limit of " + Seconds(limit_) +
             " s and was stopped (--hook-timeout)";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tetherctl
