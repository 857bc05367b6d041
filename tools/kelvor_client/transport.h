// The one platform-specific part of the client library: the two pipes to the
// service, carrying whole messages, and starting the service program.
// transport_posix.cpp (Unix-domain sockets with length frames) and
// transport_win32.cpp (message-mode named pipes) implement it.
#ifndef TETHER_KELVOR_TOOLS_KELVOR_CLIENT_TRANSPORT_H_
#define TETHER_KELVOR_TOOLS_KELVOR_CLIENT_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <string>

#include "tether_kelvor/client.h"

namespace tether_kelvor::detail {

// The two pipes' names: socket names in the channel directory on Linux,
// pipe name suffixes on Windows.
inline constexpr char kInputPipeName[] = "tether_kelvor-plugin-input";
inline constexpr char kOutputPipeName[] = "tether_kelvor-plugin-output";
// The pause before connecting again to a pipe nothing listens on yet.
inline constexpr int kRetryMs = 5;

// What is left of the time until deadline, never below 0.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

class Transport {
 public:
  virtual ~Transport() = default;
  // Writes one whole message to the input pipe; false when it could not.
  virtual bool Write(const std::string& message) = 0;
  // Waits at most timeoutMs for the next whole message of the output pipe.
  virtual Result Read(int timeoutMs, std::string* message) = 0;
};

// Connects both pipes at location, retrying while nothing listens there yet.
Result OpenTransport(const std::string& location, int timeoutMs,
                     std::unique_ptr<Transport>* transport, std::string* error);

// The platform's part of OpenTransport: both pipes opened by deadline, or
// false with *error set and *timedOut when only the time ran out while
// nothing listened.
bool OpenPipes(const std::string& location, std::chrono::steady_clock::time_point deadline,
               std::unique_ptr<Transport>* transport, bool* timedOut, std::string* error);

}  // namespace tether_kelvor::detail

#endif  // TETHER_KELVOR_TOOLS_KELVOR_CLIENT_TRANSPORT_H_
