// The bare plug-in peer the channel benchmarks compare the service with: it
// reads each frame (header, then body) from a socket and answers with one
// frame of a fixed size, written blocking. Linux only.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_order.h"

namespace bench {

inline bool ReadExactly(int fd, char* bytes, size_t size) {
  while (size > 0) {
    ssize_t got = recv(fd, bytes, size, 0);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Serves until either socket closes, then ends the (forked) process.
[[noreturn]] inline void ServeBarePeer(int input, int output, size_t replySize) {
  std::string reply(4 + replySize, '\0');
  base::EncodeFixed32(reply.data(), static_cast<uint32_t>(replySize));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    unsigned char header[4];
    if (!ReadExactly(input, reinterpret_cast<char*>(header), 4)) _exit(0);
    size_t size = base::DecodeFixed32(header);
    if (size > buffer.size() || !ReadExactly(input, buffer.data(), size)) _exit(0);
    if (send(output, reply.data(), reply.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(reply.size())) {
      _exit(0);
    }
  }
}

}  // namespace bench
