/*
 * Runs a program as a child process with its output captured in two files, and makes and removes
 * temporary directories. Start forks and executes the program; pid_ then holds the child until
 * WaitForExit, Running or Kill reaps it and sets pid_ back to -1. After that the others find no
 * child, while the output stays readable through the stored prefix.
 */
#include "tools/client/service_process.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tether_client {
namespace {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string MakeTempDirectory(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern itself becomes the path of the new
  // directory.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

void RemoveDirectoryTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

ServiceProcess::~ServiceProcess() { Kill(); }

bool ServiceProcess::Start(const std::string& binary, const std::string& runtimeDir,
                           const std::string& outputPrefix) {
  outputPrefix_ = outputPrefix;
  const std::string outPath = outputPrefix + ".stdout";
  const std::string errPath = outputPrefix + ".stderr";
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // A process group of its own: a Ctrl-C at the terminal reaches only the
    // parent, which decides how the service ends.
    setpgid(0, 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Start returns true in the parent regardless, so a failure here or in execl shows only as
    // exit code 127.
    if (out < 0 || err < 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // The child of fork runs a single thread until exec.
    setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    // Signals blocked or ignored in the parent (a test runner) must not leak.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid_, pid_);  // either side may run first
  return true;
}

bool ServiceProcess::WaitForExit(int timeoutMs, int* exitCode) {
  if (pid_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, so this polls every 5 ms, and once even with a
    // time-out of 0.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be reused by another process and must not be signalled. For the
      // code below, SIGKILL (9) gives 128 + 9 = 137.
      pid_ = -1;
      *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ServiceProcess::Running() {
  if (pid_ < 0) return false;
  int status;
  // Reaping here discards the exit status; a later WaitForExit returns false.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ServiceProcess::Signal(int signal) {
  // Without the check, kill with -1 would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, signal);
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServiceProcess::Stdout() const { return ReadWholeFile(outputPrefix_ + ".stdout"); }
std::string ServiceProcess::Stderr() const { return ReadWholeFile(outputPrefix_ + ".stderr"); }

}  // namespace tether_client
