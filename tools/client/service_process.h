// Runs the real service binary as a child process with its own channel
// directory and captured output, for end-to-end tests and benchmarks.
#ifndef TETHER_KELVOR_TOOLS_CLIENT_SERVICE_PROCESS_H_
#define TETHER_KELVOR_TOOLS_CLIENT_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <string>

namespace tether_client {

// A fresh private directory under $TMPDIR or /tmp; empty on failure.
std::string MakeTempDirectory(const char* prefix);
// Removes dir and everything below it.
void RemoveDirectoryTree(const std::string& dir);

class ServiceProcess {
 public:
  ServiceProcess() = default;
  // Kills a child that still runs.
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts binary with XDG_RUNTIME_DIR=runtimeDir; its standard output and
  // error go to files named by outputPrefix + ".stdout" / ".stderr".
  bool Start(const std::string& binary, const std::string& runtimeDir,
             const std::string& outputPrefix);
  // True when the child has exited within timeoutMs; *exitCode is its exit
  // status, or 128 + the signal that ended it.
  bool WaitForExit(int timeoutMs, int* exitCode);
  bool Running();
  void Signal(int signal);
  void Kill();

  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string outputPrefix_;
};

}  // namespace tether_client

#endif  // TETHER_KELVOR_TOOLS_CLIENT_SERVICE_PROCESS_H_
