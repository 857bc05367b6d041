// Helpers of the end-to-end tests that run under simcam-runner and start real
// programs: runner commands, files read whole, and programs run with their
// output in files.
#ifndef TETHER_KELVOR_TESTS_TEST_SUPPORT_H_
#define TETHER_KELVOR_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/simcam/runner_client.h"

// AddressSanitizer and ThreadSanitizer put their own allocator in, which
// reports a failed allocation and ends the program itself.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TK_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace test_support {

// Sends a command to the runner; a reply other than "ok ..." fails the test.
inline std::string Control(const std::string& command) {
  std::string reply = simcam::runner::Control(command);
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << command << " -> " << reply;
  return reply;
}

// Bytes as lower-case hexadecimal digits, as the runner's commands take them.
inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// How often needle stands in text, overlaps included.
inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// In a forked child: standard output and error into the files, then argv
// (argv[0] a path). Never returns: 126 when a file could not be opened, 127
// when the program could not be run.
[[noreturn]] inline void ExecWithOutput(std::vector<std::string> argv, const std::string& outPath,
                                        const std::string& errPath) {
  if (!freopen(outPath.c_str(), "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) {
    _exit(126);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The address space process pid has mapped, in bytes; 0 when unknown.
inline size_t AddressSpaceOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Holds pid to the address space it has mapped now, so that its next
// allocation that needs more fails. The child that starts it should have
// MALLOC_ARENA_MAX=1: a thread's own arena grows inside address space
// reserved at the thread's start, which the limit does not touch.
inline bool HoldToItsAddressSpace(pid_t pid) {
  const rlim_t limit = AddressSpaceOf(pid);
  const rlimit rl = {limit, limit};
  return limit > 0 && prlimit(pid, RLIMIT_AS, &rl, nullptr) == 0;
}

// A wait status as a shell shows it: the exit code, or 128 + the signal.
inline int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support

#endif  // TETHER_KELVOR_TESTS_TEST_SUPPORT_H_
