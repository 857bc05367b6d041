// The Windows channel: the service's two message-mode named pipes, one
// protocol message per pipe message. location is the pipe name prefix. The
// input pipe is written with overlapped I/O, so that a write the service
// does not take in time stays in flight instead of blocking; the output pipe
// is synchronous, and a wait peeks it in short steps.
#include <windows.h>
// The service-control API's macro would rename this library's function.
#undef StartService

#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tools/kelvor_client/channel.h"

namespace tether_kelvor {
namespace detail {
namespace {

// Tries at least once, even with the deadline already past, because the clock is looked at only
// after a failed attempt. Only a pipe that does not exist yet or is busy is tried again; other
// errors end the loop at once. On failure *timedOut tells the two apart, on success it is left
// alone.
HANDLE OpenPipe(const std::string& name, DWORD access, DWORD flags, Clock::time_point deadline,
                bool* timedOut, std::string* error) {
  for (;;) {
    HANDLE pipe = CreateFileA(name.c_str(), access, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD failure = GetLastError();
    const bool notYet = failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PIPE_BUSY;
    if (!notYet || MillisecondsUntil(deadline) == 0) {
      *timedOut = notYet;
      *error =
          notYet ? name + ": no service is listening" : name + ": error " + std::to_string(failure);
      return INVALID_HANDLE_VALUE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
}

class PipeChannel final : public Channel {
 public:
  // ClosePipes may still wait for a write that reports through writeDone_, so the event has to be
  // closed after it.
  ~PipeChannel() override {
    ClosePipes();
    CloseHandle(writeDone_);
  }

  // Both pipes share one deadline, so time spent on the input pipe is gone for the output pipe.
  Result Open(const std::string& location, Clock::time_point deadline,
              std::string* error) override {
    Close();
    bool timedOut = false;
    HANDLE input = OpenPipe(location + kInputPipeName, GENERIC_WRITE, FILE_FLAG_OVERLAPPED,
                            deadline, &timedOut, error);
    if (input == INVALID_HANDLE_VALUE) return timedOut ? Result::kTimeout : Result::kError;
    // SetNamedPipeHandleState needs FILE_WRITE_ATTRIBUTES on a handle opened for reading only.
    HANDLE output = OpenPipe(location + kOutputPipeName, GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0,
                             deadline, &timedOut, error);
    if (output == INVALID_HANDLE_VALUE) {
      CloseHandle(input);
      return timedOut ? Result::kTimeout : Result::kError;
    }
    // A client's pipe handle starts in byte mode. Without this switch ReadFile could join messages
    // or split them unnoticed, and Receive relies on one read ending at one message's end.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(output, &mode, nullptr, nullptr)) {
      *error = "cannot read the output pipe by message";
      CloseHandle(input);
      CloseHandle(output);
      return Result::kError;
    }
    // Stored only once both pipes are ready, so that a failed Open leaves the channel closed with
    // nothing to undo in the members.
    input_ = input;
    output_ = output;
    return Result::kOk;
  }

  void Close() override { ClosePipes(); }

  bool IsOpen() const override { return input_ != INVALID_HANDLE_VALUE; }

  // First waits until everything held from earlier calls is written, then takes all the new
  // messages together. On kTimeout none of them was taken, so the caller may send them again. kOk
  // means held or written, not that the service has read them.
  Result Send(const std::vector<std::string>& messages, Clock::time_point deadline,
              std::string* error) override {
    for (;;) {
      const Result flushed = Flush(error);
      if (flushed != Result::kOk) return flushed;
      if (held_.empty()) break;
      // The event only says that the write has ended; the next Flush collects its result and
      // starts the next one. With the deadline past, this wait is a mere look.
      if (WaitForSingleObject(writeDone_, static_cast<DWORD>(MillisecondsUntil(deadline))) ==
          WAIT_TIMEOUT) {
        *error = "the service has not read the previous message";
        return Result::kTimeout;
      }
    }
    held_.insert(held_.end(), messages.begin(), messages.end());
    // Of two messages, the second may stay in held_ behind the first until a later Flush or Send
    // moves it on.
    return Flush(error);
  }

  // Takes the write in flight when it is done and starts the next, without
  // waiting.
  Result Flush(std::string* error) override {
    while (!held_.empty()) {
      if (writing_) {
        DWORD written = 0;
        if (!GetOverlappedResult(input_, &write_, &written, FALSE)) {
          // Still in flight is no failure: the message stays at the front and a later call asks
          // again.
          if (GetLastError() == ERROR_IO_INCOMPLETE) return Result::kOk;
          writing_ = false;
          return WriteFailed(error);
        }
        writing_ = false;
        // Popped only now, since the system reads from this string's buffer until the write has
        // ended.
        held_.pop_front();
        continue;
      }
      const std::string& message = held_.front();
      ResetEvent(writeDone_);
      // write_ belongs to the system while a write is in flight; it may be rebuilt here because
      // writing_ is false at this point.
      write_ = {};
      write_.hEvent = writeDone_;
      // A write that ends at once and one left pending take the same path: the next pass collects
      // either through GetOverlappedResult.
      if (!WriteFile(input_, message.data(), static_cast<DWORD>(message.size()), nullptr,
                     &write_) &&
          GetLastError() != ERROR_IO_PENDING) {
        return WriteFailed(error);
      }
      writing_ = true;
    }
    return Result::kOk;
  }

  // Peeks first because ReadFile on this synchronous pipe would block while it is empty. Adds to
  // *skipped rather than setting it, so the caller has to start it at zero.
  Result Receive(std::string* message, uint64_t* skipped, std::string* error) override {
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return Failed(error);
      if (available == 0) return Result::kTimeout;
      buffer_.resize(kMaxMessageBytes);
      DWORD got = 0;
      if (ReadFile(output_, buffer_.data(), kMaxMessageBytes, &got, nullptr)) {
        message->assign(buffer_.data(), got);
        return Result::kOk;
      }
      if (GetLastError() != ERROR_MORE_DATA) return Failed(error);
      // Longer than any message may be: read to its end and drop it.
      while (!ReadFile(output_, buffer_.data(), kMaxMessageBytes, &got, nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA) return Failed(error);
      }
      ++*skipped;
    }
  }

  Result Wait(Clock::time_point deadline) override {
    for (;;) {
      if (TakeWake()) return Result::kWoken;
      DWORD available = 0;
      // A failed peek also returns kOk, so that the following Receive meets the error and reports
      // it with its text.
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) || available > 0) {
        return Result::kOk;
      }
      // Checked after the look at the pipe, so a past deadline still finds a message that is
      // already there.
      if (MillisecondsUntil(deadline) == 0) return Result::kTimeout;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
  }

  // Touches only the atomic flag. Several wakes before the next TakeWake count as one, and a
  // sleeping Wait notices within one kRetryMs step.
  void Wake() override { woken_.store(true); }
  void SignalReady() override {}
  bool TakeWake() override { return woken_.exchange(false); }
  int NativeHandle() const override { return -1; }

 private:
  void ClosePipes() {
    if (writing_) {
      // The write's buffer must outlive the write.
      DWORD written = 0;
      CancelIoEx(input_, &write_);
      // Cancelling only asks for the end of the write; this waits for it. Only then may held_ be
      // cleared, which frees the buffer.
      GetOverlappedResult(input_, &write_, &written, TRUE);
      writing_ = false;
    }
    held_.clear();
    // Resetting the handles makes a second call do nothing, as when the destructor follows Close.
    for (HANDLE* pipe : {&input_, &output_}) {
      if (*pipe != INVALID_HANDLE_VALUE) CloseHandle(*pipe);
      *pipe = INVALID_HANDLE_VALUE;
    }
  }

  // Reads the last error itself, so no other Windows call may come between the failed write and
  // this one.
  Result WriteFailed(std::string* error) {
    const DWORD failure = GetLastError();
    const bool closed = failure == ERROR_BROKEN_PIPE || failure == ERROR_NO_DATA;
    *error = closed ? "the service closed the connection"
                    : "writing to the service failed: error " + std::to_string(failure);
    return closed ? Result::kClosed : Result::kError;
  }

  Result Failed(std::string* error) {
    if (GetLastError() == ERROR_BROKEN_PIPE) {
      *error = "the service closed the connection";
      return Result::kClosed;
    }
    *error = "reading from the service failed: error " + std::to_string(GetLastError());
    return Result::kError;
  }

  // Both handles are valid or neither is, which is why IsOpen looks at one.
  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  std::atomic<bool> woken_{false};
  std::vector<char> buffer_;
  std::deque<std::string> held_;  // messages not written yet; the first in flight when writing_
  bool writing_ = false;
  OVERLAPPED write_ = {};
  // A manual-reset event, kept for the channel's whole life and used again by each connection.
  HANDLE writeDone_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

// Windows ignores case in variable names. For the name PATH, "Path=C:\x" matches, while
// "PATHEXT=.EXE" fails because its character 4 is 'E', not '='. The size check keeps that index in
// range.
bool SameName(const std::string& entry, const std::string& name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(entry[i])) !=
        std::toupper(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// The caller's environment block with the options' settings applied.
std::string EnvironmentBlock(const ServiceOptions& options) {
  std::vector<std::string> entries;
  if (char* block = GetEnvironmentStringsA()) {
    // The block is a row of NUL-terminated strings, ended by an empty one.
    for (const char* entry = block; *entry != '\0'; entry += strlen(entry) + 1) {
      entries.emplace_back(entry);
    }
    FreeEnvironmentStringsA(block);
  }
  for (const auto& setting : ServiceOptionsAccess::Environment(options)) {
    // Removing before adding leaves one entry per name, so the last of several settings for a name
    // wins.
    std::erase_if(entries, [&](const std::string& e) { return SameName(e, setting.name); });
    if (!setting.unset) entries.push_back(setting.name + "=" + setting.value);
  }
  std::string block;
  // Entries A=1 and B=2 become A=1, NUL, B=2, NUL, and the NUL added at the end closes the block.
  for (const std::string& entry : entries) block += entry + '\0';
  return block + '\0';
}

// An inheritable handle for the service's standard error, or null for the
// caller's own.
HANDLE StandardErrorFor(const ServiceOptions& options, std::string* error) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  const std::string& path = ServiceOptionsAccess::StandardErrorFile(options);
  // A file wins over a given handle. INVALID_HANDLE_VALUE is the failure result, distinct from
  // null.
  if (!path.empty()) {
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) *error = path + ": error " + std::to_string(GetLastError());
    return file;
  }
  const intptr_t given = ServiceOptionsAccess::StandardErrorDescriptor(options);
  if (given == -1) return nullptr;
  HANDLE copy = INVALID_HANDLE_VALUE;
  // The options carry the caller's HANDLE as an integer, as the Windows API does.
  const HANDLE source = reinterpret_cast<HANDLE>(given);  // NOLINT(performance-no-int-to-ptr)
  // The copy is inheritable whatever the caller's handle is, and StartService can close it without
  // touching the original.
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    *error =
        "the standard error handle cannot be passed on: error " + std::to_string(GetLastError());
    return INVALID_HANDLE_VALUE;
  }
  return copy;
}

}  // namespace

std::unique_ptr<Channel> Channel::Create() { return std::make_unique<PipeChannel>(); }

}  // namespace detail

std::string DefaultLocation(std::string* /*error*/) { return "\\\\.\\pipe\\"; }

bool StartService(const std::string& program, std::string* error) {
  return StartService(program, ServiceOptions(), error);
}

bool StartService(const std::string& program, const ServiceOptions& options, std::string* error) {
  std::string ignored;
  std::string* why = error != nullptr ? error : &ignored;
  HANDLE stderrHandle = detail::StandardErrorFor(options, why);
  if (stderrHandle == INVALID_HANDLE_VALUE) return false;
  // With no application name passed, Windows takes the program from the command line; the quotes
  // keep a path with spaces in one piece.
  std::string commandLine = "\"" + program + "\"";
  std::string environment = detail::EnvironmentBlock(options);
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  if (stderrHandle != nullptr) {
    // This flag makes all three handles count, so input and output are filled in with the caller's
    // own.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = stderrHandle;
  }
  PROCESS_INFORMATION process = {};
  const BOOL started =
      CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, stderrHandle != nullptr,
                     DETACHED_PROCESS, environment.data(), nullptr, &startup, &process);
  // Saved before CloseHandle, which may change the last error.
  const DWORD failure = GetLastError();
  if (stderrHandle != nullptr) CloseHandle(stderrHandle);
  if (!started) {
    *why = program + ": error " + std::to_string(failure);
    return false;
  }
  // Closing these handles does not end the process. True means that it was created, not that its
  // pipes exist yet.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace tether_kelvor
