// Drives the PTP-over-USB container layer through a tether session's
// exchanges while a fake bulk pipe answers from the input: containers of
// any length field, type, code and transaction id, cut into transfers of
// any size, with stalls, time-outs and errors between them. See
// ptp_exchanges.h for the record format.
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "fuzz/ptp_exchanges.h"
#include "platform/ptp/bulk_pipe.h"
#include "platform/ptp/ptp_usb_device.h"

namespace {

class RecordPipe final : public ptp::BulkPipe {
 public:
  RecordPipe(const uint8_t* data, size_t size) : next_(data), end_(data + size) {}

  ptp::TransferStatus BulkOut(const uint8_t*, size_t n, size_t* sent, int) override {
    *sent = n;
    return ptp::TransferStatus::kOk;
  }

  // A record larger than the transfer leaves its rest for the next one, as
  // a device's packets do.
  ptp::TransferStatus BulkIn(uint8_t* data, size_t capacity, size_t* received, int) override {
    *received = 0;
    if (recordLeft_ == 0) {
      if (end_ - next_ < 3) return ptp::TransferStatus::kNoDevice;
      const uint8_t status = next_[0];
      recordLeft_ = base::DecodeFixed16(next_ + 1);
      next_ += 3;
      if (recordLeft_ > static_cast<size_t>(end_ - next_)) {
        recordLeft_ = static_cast<size_t>(end_ - next_);
      }
      if (status >= 1 && status <= 4) {
        next_ += recordLeft_;
        recordLeft_ = 0;
        return kFailures[status - 1];
      }
      if (recordLeft_ == 0) return ptp::TransferStatus::kOk;  // a zero-length packet
    }
    const size_t n = recordLeft_ < capacity ? recordLeft_ : capacity;
    std::memcpy(data, next_, n);
    next_ += n;
    recordLeft_ -= n;
    *received = n;
    return ptp::TransferStatus::kOk;
  }

  ptp::TransferStatus InterruptIn(uint8_t*, size_t, size_t* received, int) override {
    *received = 0;
    return ptp::TransferStatus::kTimeout;
  }
  ptp::TransferStatus ClearHalt(ptp::Endpoint) override { return ptp::TransferStatus::kOk; }
  size_t MaxPacketSize() const override { return 512; }

 private:
  static constexpr ptp::TransferStatus kFailures[] = {
      ptp::TransferStatus::kTimeout, ptp::TransferStatus::kStall, ptp::TransferStatus::kNoDevice,
      ptp::TransferStatus::kError};
  const uint8_t* next_;
  const uint8_t* end_;
  size_t recordLeft_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::Status result;
  std::shared_ptr<ptp::PtpUsbDevice> device =
      ptp::OpenPtpUsbConnection(std::make_unique<RecordPipe>(data, size), &result);
  if (device == nullptr) return 0;
  fuzz::RunSessionExchanges(*device);
  device->Disconnect();
  return 0;
}
