// The Linux channel's stream sockets, below the channel: connecting within a
// time-out, and messages framed by a 4-byte little-endian length. Internal
// to the client library; the repository's own test client frames through it
// too.
#ifndef TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_
#define TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tether_kelvor/client.h"

namespace tether_kelvor::detail {

// Connects a non-blocking stream socket to path, retrying while nothing
// listens there or its listen queue is full, until deadline; never blocks
// past it. The socket (still non-blocking), or -1 with *error set;
// *timedOut when only the time ran out.
int ConnectSocketNonBlocking(const std::string& path,
                             std::chrono::steady_clock::time_point deadline, bool* timedOut,
                             std::string* error);
// The same, the socket then made blocking.
int ConnectSocket(const std::string& path, std::chrono::steady_clock::time_point deadline,
                  bool* timedOut, std::string* error);

// Sends all of bytes on a blocking socket; false when the socket failed first.
bool SendAll(int fd, const char* bytes, size_t size);
// Sends message as one frame, whatever its length.
bool SendFrame(int fd, const std::string& message);
// The frame of message: its length, then message.
void AppendFrame(const std::string& message, std::string* frames);

// Cuts the bytes of one socket into messages. A frame that announces more
// than kMaxMessageBytes is skipped, its bytes read and dropped. One thread
// uses it at a time.
class FrameReader {
 public:
  // Waits at most timeoutMs for the next whole message on fd. kClosed at
  // the end of the stream, kError on a socket error.
  Result Read(int fd, int timeoutMs, std::string* message);
  // The next whole message already received: kOk, or kTimeout.
  Result Take(std::string* message);
  // Receives what fd holds, without waiting: kOk, kTimeout when it held
  // nothing, kClosed or kError.
  Result ReadAvailable(int fd);
  // Frames skipped since the last call.
  uint64_t TakeSkipped();
  void Clear();

 private:
  std::string received_;   // bytes of the socket not yet handed out
  uint64_t skipping_ = 0;  // bytes of an oversized frame still to drop
  uint64_t skipped_ = 0;
};

}  // namespace tether_kelvor::detail

#endif  // TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_
