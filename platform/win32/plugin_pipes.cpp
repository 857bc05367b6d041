// The plug-in pipes on Windows: two overlapped message-mode named pipes, one
// instance each, and a counting semaphore as the pipe thread's wake-up
// signal. Every incoming protocol message is one pipe message.
//
// The pipes take the safe form: one instance each, refused when the name
// already exists (another instance, or a process squatting the name), no
// remote clients, a protected DACL that lets only this process's user and
// SYSTEM open them (network logons denied), and a client that does not run
// as this process's user is disconnected before anything is read.
//
// Two traps of overlapped message-mode reads shape Wait: a read that ends
// with ERROR_MORE_DATA reports its byte count only through
// GetOverlappedResult, and a read posted after the plug-in closed its end
// fails at once with ERROR_BROKEN_PIPE without signalling its event.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/plugin_pipes.h"
#include "platform/win32/win32_plugin_pipes.h"

namespace platform {
namespace {

constexpr char kInputPipeName[] = R"(\\.\pipe\tether_kelvor-plugin-input)";
constexpr char kOutputPipeName[] = R"(\\.\pipe\tether_kelvor-plugin-output)";
constexpr LONG kMaxWakeCount = 99999;
// Bound of each flush of the close sequence: a plug-in that stops reading
// must not keep the process from ending.
constexpr DWORD kFlushMs = 5000;
constexpr int kMaxFailedReads = 3;

struct Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // manual reset, carried by every overlapped call
  OVERLAPPED overlapped = {};

  void Restart() {
    ResetEvent(event);
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
  }
};

// The TOKEN_USER of a process; empty when it cannot be read.
std::vector<BYTE> ProcessUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

PSID SidOf(std::vector<BYTE>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// Only user (and SYSTEM) may open; network logons are denied outright.
// Null on failure; free with LocalFree.
PSECURITY_DESCRIPTOR NewPipeDescriptor(std::vector<BYTE>& user) {
  char* sid = nullptr;
  if (!ConvertSidToStringSidA(SidOf(user), &sid)) return nullptr;
  const std::string sddl = std::string("D:P(D;;GA;;;NU)(A;;GRGW;;;") + sid + ")(A;;GRGW;;;SY)";
  LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

// True when the process at the other end of pipe runs as user.
bool ClientRunsAs(HANDLE pipe, std::vector<BYTE>& user) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<BYTE> client = ProcessUser(process);
  CloseHandle(process);
  return !client.empty() && EqualSid(SidOf(client), SidOf(user));
}

enum class ConnectState { kConnected, kPending, kFailed };

ConnectState StartConnect(Pipe* pipe) {
  pipe->Restart();
  if (ConnectNamedPipe(pipe->handle, &pipe->overlapped)) return ConnectState::kConnected;
  switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED:  // the plug-in opened it before the call
      return ConnectState::kConnected;
    case ERROR_IO_PENDING:
    case ERROR_PIPE_LISTENING:
      return ConnectState::kPending;
    default:
      return ConnectState::kFailed;
  }
}

DWORD WINAPI FlushThread(LPVOID handle) {
  FlushFileBuffers(static_cast<HANDLE>(handle));
  return 0;
}

// FlushFileBuffers waits until the plug-in has read everything written; a
// helper thread keeps that wait bounded.
void BoundedFlush(HANDLE handle) {
  HANDLE thread = CreateThread(nullptr, 0, FlushThread, handle, 0, nullptr);
  if (thread == nullptr) return;
  WaitForSingleObject(thread, kFlushMs);
  CloseHandle(thread);
}

class Win32PluginPipes final : public PluginPipes {
 public:
  Win32PluginPipes(HANDLE wake, DWORD outputStallMs) : wake_(wake), outputStallMs_(outputStallMs) {}
  ~Win32PluginPipes() override {
    Close();
    CloseHandle(wake_);
  }
  Win32PluginPipes(const Win32PluginPipes&) = delete;
  Win32PluginPipes& operator=(const Win32PluginPipes&) = delete;

  PipeCreateResult Create() override;
  bool WaitForConnection() override;
  bool StartNextRead() override;
  PipeWaitResult Wait(uint32_t timeoutMs, const char** message, uint32_t* size) override;
  bool ProbeBroken() override;
  bool Write(const char* bytes, uint32_t size, uint32_t* written) override;
  void Wake() override { ReleaseSemaphore(wake_, 1, nullptr); }
  void Close() override;

 private:
  // The pipe's client, once connected: kept when it runs as our user, else
  // disconnected, and the pipe listens again.
  ConnectState CheckClient(Pipe* pipe);
  // Posts one overlapped read of the input into the receive buffer.
  void PostRead();
  void CancelRead();

  HANDLE wake_;
  const DWORD outputStallMs_;
  std::vector<BYTE> user_;  // the TOKEN_USER of this process
  Pipe input_;
  Pipe output_;
  std::unique_ptr<char[]> buffer_;
  bool readPending_ = false;
  // The read failed when it was posted; its error is reported by Wait.
  DWORD postedReadError_ = ERROR_SUCCESS;
  // The read in progress continues a message too large for the buffer.
  bool discarding_ = false;
  int failedReads_ = 0;  // in a row
  bool broken_ = false;
};

// The first and only instance of the pipe; INVALID_HANDLE_VALUE with the
// error in *error when it cannot be created.
HANDLE CreatePipe(const char* name, DWORD access, PSECURITY_DESCRIPTOR descriptor, DWORD* error) {
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor, FALSE};
  HANDLE pipe = CreateNamedPipeA(
      name, access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kMaxPluginMessageBytes, kMaxPluginMessageBytes, 0, &attributes);
  *error = pipe == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  return pipe;
}

PipeCreateResult Win32PluginPipes::Create() {
  user_ = ProcessUser(GetCurrentProcess());
  PSECURITY_DESCRIPTOR descriptor = user_.empty() ? nullptr : NewPipeDescriptor(user_);
  if (descriptor == nullptr) return PipeCreateResult::kFailed;
  DWORD error = ERROR_SUCCESS;
  const char* name = kInputPipeName;
  input_.handle = CreatePipe(name, PIPE_ACCESS_INBOUND, descriptor, &error);
  if (input_.handle != INVALID_HANDLE_VALUE) {
    name = kOutputPipeName;
    output_.handle = CreatePipe(name, PIPE_ACCESS_OUTBOUND, descriptor, &error);
  }
  LocalFree(descriptor);
  input_.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  output_.event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (output_.handle == INVALID_HANDLE_VALUE || input_.event == nullptr ||
      output_.event == nullptr) {
    Close();
    // An instance of the name exists already: a second service, or a
    // process that would take the plug-in's connection.
    if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) {
      std::fprintf(stderr, "tether_kelvor: another instance is already serving %s\n", name);
      return PipeCreateResult::kAnotherInstance;
    }
    return PipeCreateResult::kFailed;
  }
  input_.Restart();
  output_.Restart();
  return PipeCreateResult::kCreated;
}

ConnectState Win32PluginPipes::CheckClient(Pipe* pipe) {
  ConnectState state = ConnectState::kConnected;
  while (state == ConnectState::kConnected && !ClientRunsAs(pipe->handle, user_)) {
    DisconnectNamedPipe(pipe->handle);
    state = StartConnect(pipe);
  }
  return state;
}

bool Win32PluginPipes::WaitForConnection() {
  Pipe* pipes[2] = {&input_, &output_};
  bool connected[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    ConnectState state = StartConnect(pipes[i]);
    if (state == ConnectState::kConnected) state = CheckClient(pipes[i]);
    if (state == ConnectState::kFailed) return false;
    connected[i] = state == ConnectState::kConnected;
  }
  while (!connected[0] || !connected[1]) {
    HANDLE events[2];
    int which[2];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!connected[i]) {
        events[n] = pipes[i]->event;
        which[n++] = i;
      }
    }
    DWORD rc = WaitForMultipleObjects(n, events, FALSE, INFINITE);
    if (rc == WAIT_FAILED) return false;
    if (rc < WAIT_OBJECT_0 || rc >= WAIT_OBJECT_0 + n) continue;
    const int i = which[rc - WAIT_OBJECT_0];
    DWORD ignored = 0;
    ConnectState state = ConnectState::kFailed;
    if (GetOverlappedResult(pipes[i]->handle, &pipes[i]->overlapped, &ignored, TRUE) ||
        GetLastError() == ERROR_PIPE_CONNECTED) {
      state = ConnectState::kConnected;
    } else if (GetLastError() == ERROR_PIPE_LISTENING) {
      state = StartConnect(pipes[i]);
    }
    if (state == ConnectState::kConnected) state = CheckClient(pipes[i]);
    if (state == ConnectState::kFailed) return false;
    connected[i] = state == ConnectState::kConnected;
  }
  buffer_.reset(new (std::nothrow) char[kMaxPluginMessageBytes]);
  return buffer_ != nullptr;
}

void Win32PluginPipes::PostRead() {
  input_.Restart();
  postedReadError_ = ERROR_SUCCESS;
  readPending_ = true;
  if (ReadFile(input_.handle, buffer_.get(), kMaxPluginMessageBytes, nullptr, &input_.overlapped)) {
    return;  // completed at once; the event is set and Wait fetches the result
  }
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) return;
  // Failed at once: the event is not signalled. A broken pipe is worth
  // reporting now; any other failure leaves the input silent, and the peek
  // of the idle loop tells whether the plug-in is still there.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
    postedReadError_ = ERROR_BROKEN_PIPE;
    SetEvent(input_.event);
  } else {
    readPending_ = false;
  }
}

bool Win32PluginPipes::StartNextRead() {
  if (input_.handle == INVALID_HANDLE_VALUE || buffer_ == nullptr) return false;
  if (readPending_) return true;
  discarding_ = false;
  PostRead();
  return readPending_;
}

PipeWaitResult Win32PluginPipes::Wait(uint32_t timeoutMs, const char** message, uint32_t* size) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    HANDLE events[2] = {wake_, input_.event};
    const DWORD n = readPending_ ? 2 : 1;
    const DWORD rc = WaitForMultipleObjects(n, events, FALSE, left);
    if (rc == WAIT_OBJECT_0) return PipeWaitResult::kWoken;
    if (rc == WAIT_TIMEOUT) return PipeWaitResult::kTimeout;
    if (rc != WAIT_OBJECT_0 + 1) {
      Sleep(left < 100 ? left : 100);  // no busy loop on a wait that keeps failing
      return PipeWaitResult::kReadError;
    }

    DWORD error = postedReadError_;
    DWORD bytes = 0;
    if (error == ERROR_SUCCESS &&
        !GetOverlappedResult(input_.handle, &input_.overlapped, &bytes, FALSE)) {
      error = GetLastError();
    }
    if (error == ERROR_IO_INCOMPLETE) {  // signalled ahead of the completion
      Sleep(1);
      continue;
    }
    readPending_ = false;
    ResetEvent(input_.event);

    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) failedReads_ = 0;
    if (error == ERROR_SUCCESS) {
      if (discarding_) {
        // The last piece of an oversized message: dropped like the rest.
        discarding_ = false;
        PostRead();
        continue;
      }
      *message = buffer_.get();
      *size = bytes;
      return PipeWaitResult::kMessage;
    }
    if (error == ERROR_MORE_DATA) {
      // Larger than the receive buffer: read on to the message's end and
      // discard all of it.
      discarding_ = true;
      PostRead();
      continue;
    }
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
      broken_ = true;
      return PipeWaitResult::kBroken;
    }
    discarding_ = false;
    // Reading goes on, unless the reads keep failing: then the input stays
    // silent and the idle loop's peek decides whether the plug-in is there.
    if (++failedReads_ <= kMaxFailedReads) PostRead();
    return PipeWaitResult::kReadError;
  }
}

bool Win32PluginPipes::ProbeBroken() {
  if (broken_) return true;
  if (!PeekNamedPipe(input_.handle, nullptr, 0, nullptr, nullptr, nullptr)) {
    DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) broken_ = true;
  }
  return broken_;
}

bool Win32PluginPipes::Write(const char* bytes, uint32_t size, uint32_t* written) {
  *written = 0;
  if (output_.handle == INVALID_HANDLE_VALUE) return false;
  output_.Restart();
  DWORD done = 0;
  bool ok = WriteFile(output_.handle, bytes, size, nullptr, &output_.overlapped) != FALSE;
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  // A plug-in that takes nothing of a pending write for the stall limit is
  // taken for gone; the write is cancelled.
  if (error == ERROR_IO_PENDING &&
      WaitForSingleObject(output_.event, outputStallMs_) == WAIT_TIMEOUT) {
    CancelIo(output_.handle);
    std::fprintf(stderr, "tether_kelvor: the plug-in read nothing for %lu s; closing the channel\n",
                 static_cast<unsigned long>(outputStallMs_ / 1000));
    broken_ = true;
  }
  if (ok || error == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(output_.handle, &output_.overlapped, &done, TRUE) != FALSE;
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  // The peek sees only the input pipe; a plug-in that closed just the output
  // pipe shows here, and the next ProbeBroken reports it.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED) {
    broken_ = true;
  }
  *written = done;
  return ok && done == size && !broken_;
}

void Win32PluginPipes::CancelRead() {
  if (!readPending_ || postedReadError_ != ERROR_SUCCESS) {
    readPending_ = false;
    return;
  }
  // The buffer must outlive the read that may still write into it.
  CancelIo(input_.handle);
  DWORD ignored = 0;
  GetOverlappedResult(input_.handle, &input_.overlapped, &ignored, TRUE);
  readPending_ = false;
}

void Win32PluginPipes::Close() {
  if (input_.handle != INVALID_HANDLE_VALUE) {
    CancelRead();
    BoundedFlush(input_.handle);
  }
  if (output_.handle != INVALID_HANDLE_VALUE) BoundedFlush(output_.handle);
  for (Pipe* pipe : {&input_, &output_}) {
    if (pipe->handle != INVALID_HANDLE_VALUE) {
      DisconnectNamedPipe(pipe->handle);
      CloseHandle(pipe->handle);
      pipe->handle = INVALID_HANDLE_VALUE;
    }
    if (pipe->event != nullptr) {
      CloseHandle(pipe->event);
      pipe->event = nullptr;
    }
  }
  buffer_.reset();
  discarding_ = false;
}

}  // namespace

namespace win32 {

std::unique_ptr<PluginPipes> NewWin32PluginPipes(uint32_t outputStallMs) {
  HANDLE wake = CreateSemaphoreA(nullptr, 0, kMaxWakeCount, nullptr);
  if (wake == nullptr) return nullptr;
  return std::make_unique<Win32PluginPipes>(wake, outputStallMs);
}

}  // namespace win32

std::unique_ptr<PluginPipes> NewPluginPipes() {
  return win32::NewWin32PluginPipes(kOutputStallSeconds * 1000);
}

}  // namespace platform
