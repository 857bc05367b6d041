// Starts a service binary that sits beside the test programs' folder
// (..\..\<name>) and waits for it to end.
#ifndef TETHER_KELVOR_TESTS_WIN32_SERVICE_PROCESS_H_
#define TETHER_KELVOR_TESTS_WIN32_SERVICE_PROCESS_H_

#include <windows.h>

#include <string>

namespace tkwin {

// Builds a path that starts at the running test program's own folder, and runs a child process for
// the length of a scope. A test passes the path to a ServiceProcess and checks started() before it
// relies on the child. Asking for the exit code is optional, because the destructor ends a child
// that still runs and closes both handles.
inline std::string BesideTests(const std::string& relative) {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, n);
  dir.resize(dir.find_last_of('\\') + 1);
  return dir + relative;
}

class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& exe, const std::string& arguments = std::string()) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // The quotes keep a path with spaces together as the child's argv[0].
    std::string commandLine = "\"" + exe + "\"";
    if (!arguments.empty()) commandLine += " " + arguments;
    started_ = CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              nullptr, &startup, &info_) != FALSE;
  }
  ~ServiceProcess() {
    if (!started_) return;
    // A zero timeout only polls, so a child that has already ended keeps its own exit code.
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(info_.hProcess, 99);
      // TerminateProcess can return before the process is gone.
      WaitForSingleObject(info_.hProcess, 10000);
    }
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool started() const { return started_; }

  // The exit code, or -1 when the process is still running after timeoutMs.
  long WaitForExit(DWORD timeoutMs) {
    // A child that never started gives -1 as well.
    if (!started_ || WaitForSingleObject(info_.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_ = {};
};

}  // namespace tkwin

#endif  // TETHER_KELVOR_TESTS_WIN32_SERVICE_PROCESS_H_
