// The one platform-specific part of the client library: the two pipes to the
// service, carrying whole messages, the wake-up of a wait, and starting the
// service program. channel_posix.cpp (Unix-domain sockets with length
// frames) and channel_win32.cpp (message-mode named pipes) implement it.
#ifndef TETHER_KELVOR_TOOLS_KELVOR_CLIENT_CHANNEL_H_
#define TETHER_KELVOR_TOOLS_KELVOR_CLIENT_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tether_kelvor/client.h"

namespace tether_kelvor::detail {

using Clock = std::chrono::steady_clock;

// The two pipes' names: socket names in the channel directory on Linux,
// pipe name suffixes on Windows.
inline constexpr char kInputPipeName[] = "tether_kelvor-plugin-input";
inline constexpr char kOutputPipeName[] = "tether_kelvor-plugin-output";
// The pause before connecting again to a pipe nothing listens on yet.
inline constexpr int kRetryMs = 5;

// What is left of the time until deadline, never below 0.
inline int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

inline Clock::time_point DeadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

// The connection of one Client, made once with the Client and opened and
// closed with its connections. Used by the Client's thread, except Wake.
class Channel {
 public:
  static std::unique_ptr<Channel> Create();
  virtual ~Channel() = default;

  // Connects both pipes at location by deadline. kOk, kTimeout (nothing
  // listened in time) or kError, with *error set.
  virtual Result Open(const std::string& location, Clock::time_point deadline,
                      std::string* error) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Sends messages in order. When the rest of an earlier call is still
  // held, waits for it to leave by deadline first: kTimeout, nothing sent,
  // when it did not. Then sends without waiting and holds what the pipe
  // does not take. kClosed or kError when the pipe failed.
  virtual Result Send(const std::vector<std::string>& messages, Clock::time_point deadline,
                      std::string* error) = 0;
  // Sends what is held without waiting; kOk unless the pipe failed.
  virtual Result Flush(std::string* error) = 0;
  // The next whole message received, reading without waiting: kOk,
  // kTimeout when no whole message is there, kClosed or kError. Frames too
  // long for the protocol are skipped and counted in *skipped.
  virtual Result Receive(std::string* message, uint64_t* skipped, std::string* error) = 0;
  // Waits by deadline until a message may have arrived, held bytes may
  // leave or Wake was called: kOk, kTimeout, or kWoken (which consumes the
  // wake).
  virtual Result Wait(Clock::time_point deadline) = 0;
  // Makes the next (or current) Wait return kWoken. Any thread.
  virtual void Wake() = 0;
  // Makes NativeHandle readable once more: messages are left for the next
  // Poll.
  virtual void SignalReady() = 0;
  // True (once) when Wake was called since the last Wait or TakeWake.
  virtual bool TakeWake() = 0;
  virtual int NativeHandle() const = 0;
};

// The options of StartService, as the platform reads them.
struct ServiceOptionsAccess {
  struct Setting {
    std::string name;
    std::string value;
    bool unset = false;
  };
  static const std::vector<Setting>& Environment(const ServiceOptions& options);
  static const std::string& StandardErrorFile(const ServiceOptions& options);
  static intptr_t StandardErrorDescriptor(const ServiceOptions& options);  // -1: none
};

}  // namespace tether_kelvor::detail

#endif  // TETHER_KELVOR_TOOLS_KELVOR_CLIENT_CHANNEL_H_
