// The plug-in's end of the two named pipes, as the test programs drive it:
// opens them as a client, writes whole messages to the input pipe and reads
// whole messages from the output pipe.
#ifndef TETHER_KELVOR_TESTS_WIN32_PIPE_CLIENT_H_
#define TETHER_KELVOR_TESTS_WIN32_PIPE_CLIENT_H_

#include <windows.h>

#include <cstdint>
#include <string>

namespace tkwin {

// A PipeClient opens each pipe by name, sends a message with one write and polls the output pipe
// until a message arrives, the time is up or the pipe fails. The two handles are independent, so
// the pipes can be connected and closed in either order, and the destructor closes what is still
// open. The free functions build message bytes by hand, so that tests can also send malformed
// ones.
constexpr char kInputPipe[] = R"(\\.\pipe\tether_kelvor-plugin-input)";
constexpr char kOutputPipe[] = R"(\\.\pipe\tether_kelvor-plugin-output)";

enum class ReceiveResult { kMessage, kTimeout, kBroken };

class PipeClient {
 public:
  PipeClient() = default;
  ~PipeClient() {
    CloseInput();
    CloseOutput();
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Opens the pipe, retrying until the server has created it.
  bool ConnectInput(DWORD timeoutMs = 10000) {
    input_ = Open(kInputPipe, GENERIC_WRITE, timeoutMs);
    return input_ != INVALID_HANDLE_VALUE;
  }
  bool ConnectOutput(DWORD timeoutMs = 10000) {
    output_ = Open(kOutputPipe, GENERIC_READ, timeoutMs);
    if (output_ == INVALID_HANDLE_VALUE) return false;
    // A client handle starts in byte mode, where ReadFile does not stop at message ends; Receive
    // depends on message mode to know where a message is complete.
    DWORD mode = PIPE_READMODE_MESSAGE;
    return SetNamedPipeHandleState(output_, &mode, nullptr, nullptr) != FALSE;
  }

  // On a message pipe one WriteFile call makes one message, so the text must go out in a single
  // call. The call can block while the pipe is full.
  bool Send(const std::string& message) {
    DWORD written = 0;
    return WriteFile(input_, message.data(), static_cast<DWORD>(message.size()), &written,
                     nullptr) &&
           written == message.size();
  }

  // Waits up to timeoutMs for the next whole message.
  ReceiveResult Receive(std::string* message, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      DWORD available = 0;
      DWORD messageLeft = 0;
      // The handle is synchronous and ReadFile on it has no time-out, so the wait is done by
      // peeking every 10 ms.
      if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, &messageLeft)) {
        return ReceiveResult::kBroken;
      }
      if (available > 0) break;
      if (GetTickCount64() >= deadline) return ReceiveResult::kTimeout;
      Sleep(10);
    }
    message->clear();
    char chunk[65536];
    for (;;) {
      DWORD got = 0;
      BOOL ok = ReadFile(output_, chunk, sizeof chunk, &got, nullptr);
      message->append(chunk, got);
      if (ok) return ReceiveResult::kMessage;
      // ERROR_MORE_DATA means the chunk is full and the message goes on: 100000 bytes arrive as
      // 65536 with this error, then 34464 with success.
      if (GetLastError() != ERROR_MORE_DATA) return ReceiveResult::kBroken;
    }
  }

  void CloseInput() { Close(&input_); }
  void CloseOutput() { Close(&output_); }

 private:
  static HANDLE Open(const char* name, DWORD access, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
      HANDLE h = CreateFileA(name, access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) return h;
      // The deadline is tested after an attempt, so a time-out of 0 still tries once.
      if (GetTickCount64() >= deadline) return INVALID_HANDLE_VALUE;
      // Busy means the pipe exists but has no free instance, which WaitNamedPipeA can wait for;
      // for a name that does not exist it returns at once, hence the Sleep.
      if (GetLastError() == ERROR_PIPE_BUSY) {
        WaitNamedPipeA(name, 100);
      } else {
        Sleep(20);
      }
    }
  }
  static void Close(HANDLE* h) {
    if (*h != INVALID_HANDLE_VALUE) {
      CloseHandle(*h);
      *h = INVALID_HANDLE_VALUE;
    }
  }

  HANDLE input_ = INVALID_HANDLE_VALUE;
  HANDLE output_ = INVALID_HANDLE_VALUE;
};

// Protocol bytes for hand-built messages.
inline std::string Int32Le(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
// The length counts the closing NUL: "ok" becomes tag 3, length 3, then 'o', 'k' and NUL, 11 bytes
// in all.
inline std::string EncodedString(const std::string& text) {
  return Int32Le(3) + Int32Le(static_cast<uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}
inline std::string EncodedNil() { return Int32Le(1); }
inline std::string Command(uint32_t id, const std::string& type, const std::string& data) {
  return Int32Le(id) + EncodedString(type) + data;
}

}  // namespace tkwin

#endif  // TETHER_KELVOR_TESTS_WIN32_PIPE_CLIENT_H_
