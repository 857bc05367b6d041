// The Linux channel's stream sockets, below the transport: connecting with
// retries, and messages framed by a 4-byte little-endian length. Internal to
// the client library; the repository's own test client frames through it too.
#ifndef TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_
#define TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "tether_kelvor/client.h"

namespace tether_kelvor::detail {

// Connects a stream socket to path, retrying while nothing listens there
// until deadline. The socket, or -1 with *error set; *timedOut when only the
// time ran out while nothing listened.
int ConnectSocket(const std::string& path, std::chrono::steady_clock::time_point deadline,
                  bool* timedOut, std::string* error);

// Sends all of bytes; false when the socket failed first.
bool SendAll(int fd, const char* bytes, size_t size);
// Sends message as one frame, whatever its length.
bool SendFrame(int fd, const std::string& message);

// Cuts the bytes of one socket into messages. One thread uses it at a time.
class FrameReader {
 public:
  // Waits at most timeoutMs for the next whole message on fd. kError on a
  // socket error or a frame longer than kMaxMessageBytes.
  Result Read(int fd, int timeoutMs, std::string* message);
  void Clear() { received_.clear(); }

 private:
  Result ReadMore(int fd, int timeoutMs);

  std::string received_;  // bytes of the socket not yet handed out
};

}  // namespace tether_kelvor::detail

#endif  // TETHER_KELVOR_TOOLS_KELVOR_CLIENT_SOCKET_FRAMES_H_
