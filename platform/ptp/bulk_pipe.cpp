// The one-transfer-at-a-time stream read, for pipes without a faster way.
#include "platform/ptp/bulk_pipe.h"

#include <algorithm>
#include <vector>

namespace ptp {

TransferStatus BulkPipe::BulkInStream(uint64_t total, platform::DataSink* sink, int timeoutMs,
                                      uint64_t* received) {
  *received = 0;
  const size_t packet = std::max<size_t>(MaxPacketSize(), 1);
  const size_t chunk = WholePackets(256u << 10, packet);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(total, chunk)));
  while (*received < total) {
    const uint64_t rest = total - *received;
    // Whole packets until the last piece, which is exactly what remains.
    const size_t capacity = rest <= chunk ? static_cast<size_t>(rest) : chunk;
    if (sink->Abandoned()) return TransferStatus::kError;
    size_t got = 0;
    TransferStatus status = BulkIn(buffer.data(), capacity, &got, timeoutMs);
    if (status != TransferStatus::kOk) return status;
    *received += got;
    if (got > 0) sink->Take(buffer.data(), got);
    if (got < capacity) break;
  }
  return TransferStatus::kOk;
}

}  // namespace ptp
