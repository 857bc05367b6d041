// The seam below the PTP container layer: the three pipes of a PTP
// still-image interface. The libusb implementation drives a real (or
// emulated) USB device; the simulated camera implements it in-process.
#ifndef TETHER_KELVOR_PLATFORM_PTP_BULK_PIPE_H_
#define TETHER_KELVOR_PLATFORM_PTP_BULK_PIPE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/portable_devices.h"

namespace ptp {

enum class TransferStatus {
  kOk,
  kTimeout,
  kStall,     // endpoint halted; ClearHalt before the next use
  kNoDevice,  // unplugged: every later transfer fails the same way
  kError,
};

enum class Endpoint { kBulkOut, kBulkIn, kInterruptIn };

// Bound on one transfer, so that each transfer's time-out covers a bounded
// amount of data.
constexpr size_t kChunkBytes = 1u << 20;

// The largest multiple of the packet size not over `bytes`, but at least one
// packet. REQUIRES: packet > 0.
inline size_t WholePackets(size_t bytes, size_t packet) {
  return std::max<size_t>(bytes / packet, 1) * packet;
}

class BulkPipe {
 public:
  virtual ~BulkPipe() = default;

  // Writes n bytes as one transfer; a multiple of the packet size is ended
  // with a zero-length packet by the implementation.
  virtual TransferStatus BulkOut(const uint8_t* data, size_t n, size_t* sent, int timeoutMs) = 0;
  // One IN transfer: ends when capacity is full, on a short packet or on a
  // zero-length packet. capacity is a multiple of MaxPacketSize() unless it
  // is the last piece of a known length.
  virtual TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received,
                                int timeoutMs) = 0;
  virtual TransferStatus InterruptIn(uint8_t* data, size_t capacity, size_t* received,
                                     int timeoutMs) = 0;
  // Reads up to `total` bytes that form the rest of one container and hands
  // them to sink in order. Ends when total bytes arrived or a short packet
  // came (*received tells which), on a transfer failure, or with kError
  // once the sink is abandoned (no transfer is then left out). Bytes read
  // past total (the next container) are kept for the next BulkIn. The
  // default reads one transfer at a time.
  virtual TransferStatus BulkInStream(uint64_t total, platform::DataSink* sink, int timeoutMs,
                                      uint64_t* received);
  virtual TransferStatus ClearHalt(Endpoint endpoint) = 0;
  // The still-image class Device Reset request (portReset false) or a USB
  // port reset (true). After either, the PTP session is closed.
  virtual TransferStatus ResetDevice(bool portReset) {
    (void)portReset;
    return TransferStatus::kError;
  }
  // The still-image class Cancel Request for transaction `tid`: the device
  // sends no more of its data phase. Returns once the device reports itself
  // ready again (bounded), with both bulk endpoints cleared; the session
  // stays open.
  virtual TransferStatus CancelTransaction(uint32_t tid) {
    (void)tid;
    return TransferStatus::kError;
  }
  virtual size_t MaxPacketSize() const = 0;
};

}  // namespace ptp

#endif  // TETHER_KELVOR_PLATFORM_PTP_BULK_PIPE_H_
