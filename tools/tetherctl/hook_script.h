// The --hook-script: a program run without a shell at each step of a
// tether session, told the step by the environment: ACTION is "init",
// "start", "download" (with ARGUMENT, the saved file's full path) or
// "stop". Its standard output goes to tetherctl's standard error, so that
// it cannot break tetherctl's own output lines.
//
// Hooks run one at a time, in the order queued, beside the tethering: a
// slow hook never holds up the next image. Each runs in a process group of
// its own within a time limit; past it the whole group is killed.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

namespace tetherctl {

// Empty when script can be run as a hook, else why not, in a plain line.
std::string CheckHookScript(const std::string& script);

class HookRunner {
 public:
  using Clock = std::chrono::steady_clock;
  // report gets one line for every hook that failed, ran past its limit,
  // or was never run.
  HookRunner(std::string script, Clock::duration limit,
             std::function<void(const std::string&)> report);
  ~HookRunner();  // a hook still running is killed
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Runs the hook now, after those queued, and waits for it (killed when
  // stop() holds). Empty when it succeeded, else what went wrong, which is
  // not reported.
  std::string RunNow(const std::string& action, const std::string& argument,
                     const std::function<bool()>& stop);
  void Queue(const std::string& action, const std::string& argument);
  // Never blocks: reaps a hook that ended, kills one past its limit, starts
  // the next.
  void Poll();
  // Runs what is queued to the end, each hook within its limit, but none
  // past deadline: the one running then is killed, the rest reported.
  void Drain(Clock::time_point deadline);

 private:
  struct Job {
    std::string action;
    std::string argument;
  };
  std::string Describe(const Job& job) const;
  std::string Start(const Job& job);
  // The running hook's outcome once it has ended: true, with *failure
  // empty on success.
  bool Reap(std::string* failure);
  void Kill();

  const std::string script_;
  const Clock::duration limit_;
  std::function<void(const std::string&)> report_;
  std::deque<Job> queued_;
  pid_t running_ = -1;
  Job runningJob_;
  Clock::time_point startedAt_;
};

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_HOOK_SCRIPT_H_
