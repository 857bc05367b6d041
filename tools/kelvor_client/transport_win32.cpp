// The Windows channel: the service's two message-mode named pipes, one
// protocol message per pipe message. location is the pipe name prefix.
#include <windows.h>
// The service-control API's macro would rename this library's function.
#undef StartService

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/kelvor_client/transport.h"

namespace tether_kelvor {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

// Tries at least once, even when the deadline has passed. Only a missing pipe or one whose
// instances are all busy is tried again; another error ends the loop at once with *timedOut false.
HANDLE OpenPipe(const std::string& name, DWORD access, Clock::time_point deadline, bool* timedOut,
                std::string* error) {
  for (;;) {
    HANDLE pipe = CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD failure = GetLastError();
    const bool notYet = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PIPE_BUSY;
    if (!notYet || MillisecondsUntil(deadline) == 0) {
      *timedOut = notYet;
      *error = name + ": error " + std::to_string(failure);
      return INVALID_HANDLE_VALUE;
    }
    // The pause is not cut to the time left, so a wait begun 1 ms before the deadline still sleeps
    // its full length and is followed by one last attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

class PipeTransport : public Transport {
 public:
  PipeTransport(HANDLE input, HANDLE output) : input_(input), output_(output) {}
  ~PipeTransport() override {
    CloseHandle(input_);
    CloseHandle(output_);
  }

  // The message goes out in a single WriteFile, because on a message-mode pipe two writes would
  // arrive as two messages.
  bool Write(const std::string& message) override {
    DWORD written = 0;
    return WriteFile(input_, message.data(), static_cast<DWORD>(message.size()), &written,
                     nullptr) &&
           written == message.size();
  }

  Result Read(int timeoutMs, std::string* message) override {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A blocking read cannot be given a time-out on a synchronous handle, so
    // the pipe is peeked until a message is there.
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? Result::kClosed : Result::kError;
      }
      if (available > 0) break;
      if (MillisecondsUntil(deadline) == 0) return Result::kTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    // ReadFile fails with ERROR_MORE_DATA on a message longer than the buffer, and that comes out
    // as kError. As a member, the buffer keeps its memory for later reads.
    buffer_.resize(kMaxMessageBytes);
    DWORD got = 0;
    if (!ReadFile(output_, buffer_.data(), kMaxMessageBytes, &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? Result::kClosed : Result::kError;
    }
    message->assign(buffer_.data(), got);
    return Result::kOk;
  }

 private:
  const HANDLE input_;
  const HANDLE output_;
  std::vector<char> buffer_;
};

}  // namespace

bool OpenPipes(const std::string& location, Clock::time_point deadline,
               std::unique_ptr<Transport>* transport, bool* timedOut, std::string* error) {
  // Both pipes share one deadline, so time spent waiting for the first is no longer there for the
  // second.
  HANDLE input = OpenPipe(location + kInputPipeName, GENERIC_WRITE, deadline, timedOut, error);
  if (input == INVALID_HANDLE_VALUE) return false;
  // SetNamedPipeHandleState below needs FILE_WRITE_ATTRIBUTES, which GENERIC_READ alone does not
  // grant.
  HANDLE output = OpenPipe(location + kOutputPipeName, GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                           deadline, timedOut, error);
  if (output == INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    return false;
  }
  // A client's handle starts in byte mode, where one read could run two messages together.
  // PipeTransport::Read relies on each ReadFile stopping at the end of a message.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(output, &mode, nullptr, nullptr)) {
    *error = "cannot read the output pipe by message";
    CloseHandle(input);
    CloseHandle(output);
    return false;
  }
  transport->reset(new PipeTransport(input, output));
  return true;
}

}  // namespace detail

// Ends in a backslash because OpenPipes appends the pipe names without a separator.
std::string DefaultLocation(std::string* /*error*/) { return "\\\\.\\pipe\\"; }

bool StartService(const std::string& program, std::string* error) {
  // With no separate application name, CreateProcessA takes the program from the command line; the
  // quotes keep a path with spaces in one piece.
  std::string commandLine = "\"" + program + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                      nullptr, nullptr, &startup, &process)) {
    if (error != nullptr) *error = program + ": error " + std::to_string(GetLastError());
    return false;
  }
  // Closing these handles does not end the process; it only gives up this side's references. True
  // means the process was created, while its pipes may still be missing, which OpenPipe's retries
  // allow for.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace tether_kelvor
