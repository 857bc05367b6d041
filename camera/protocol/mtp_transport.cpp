// Each exchange maps onto the portable device's calls: without a data phase
// one call; with one the request, the reads of the data phase into a sink,
// and the end of the transfer. A dataset's sink is a block that grows with
// what arrived; an object's hands each piece on as it comes.
#include "camera/protocol/mtp_transport.h"

#include <memory>
#include <new>
#include <vector>

#include "base/mutex.h"

namespace camera_protocol {

namespace {

using platform::ExchangeResult;
using platform::Status;

constexpr uint8_t kMaxParams = 5;
// Compared while the code is still 32 bits wide: the later casts to uint16_t would turn 0x10001
// into 0x0001 and send another operation.
constexpr uint32_t kMaxOpCode = 0xFFFF;

// The nothrow form reports exhaustion as null, which ReceiveIntoSink turns into OutOfMemory. At
// least one byte is taken because an empty data phase still passes this buffer on with a length of
// 1.
uint8_t* DefaultAllocate(uint32_t NBytes) {
  return new (std::nothrow) uint8_t[NBytes > 0 ? NBytes : 1];
}
void DefaultRelease(uint8_t* pBuffer) { delete[] pBuffer; }

constexpr MtcWorkBufferAllocator kDefaultAllocator = {DefaultAllocate, DefaultRelease};

// Runs before the exchange lock is taken, since reaching the lock needs a non-null device. The
// device is judged first, so a null one gives kFailed even when the operation code is bad too.
// Null Params are accepted when NParams is 0.
Status CheckArguments(platform::PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params,
                      uint8_t NParams) {
  if (pDevice == nullptr) return Status::Failed("no device open");
  if (OpCode > kMaxOpCode || NParams > kMaxParams || (NParams > 0 && Params == nullptr)) {
    return Status::InvalidArgument();
  }
  return Status::Ok();
}

// Fits a callback that can refuse to a sink whose Take returns nothing: the first refusal is
// remembered and later pieces are dropped while the reading goes on. A null callback drops the
// data without counting as a refusal.
class ChunkSink : public platform::DataSink {
 public:
  explicit ChunkSink(const MtcDataChunkCallback& callback) : callback_(callback) {}
  void Take(const uint8_t* data, size_t n) override {
    if (!refused && callback_ != nullptr) refused = !callback_(data, static_cast<uint32_t>(n));
  }
  bool refused = false;

 private:
  // Only a reference, so the callback has to outlive the sink; both last for one streaming call.
  const MtcDataChunkCallback& callback_;
};

// The data-in exchange up to its response; onComplete runs with the work
// buffer still held, on success only, and learns whether the data phase
// held all the bytes its container announced.
template <typename OnComplete>
ExchangeResult ReceiveIntoSink(platform::PortableDevice& device, uint32_t OpCode,
                               const uint32_t* Params, uint8_t NParams, uint64_t MaxDataNBytes,
                               platform::DataSink* pSink, const MtcWorkBufferAllocator& allocator,
                               OnComplete onComplete)
    EXCLUSIVE_LOCKS_REQUIRED(device.ExchangeLock()) {
  std::unique_ptr<platform::DataTransfer> transfer;
  Status status =
      device.ExecuteWithDataIn(static_cast<uint16_t>(OpCode), Params, NParams, &transfer);
  if (!status.ok()) return ExchangeResult{status};
  const uint32_t reportedDataSize = transfer->TotalSize();
  // Judged before the buffer is allocated; a length equal to the bound passes. End still runs to
  // finish the transfer and fetch the response code, but its own status gives way to the protocol
  // error.
  if (reportedDataSize > MaxDataNBytes) {
    const ExchangeResult ended = transfer->End();
    return ExchangeResult{Status::Protocol("data phase longer than its bound"), ended.responseCode};
  }
  // A dataset of 100 bytes gets a 100-byte buffer, an object of 600 KiB only one of 256 KiB.
  const uint32_t workBytes =
      reportedDataSize < kMtcWorkBufferBytes ? reportedDataSize : kMtcWorkBufferBytes;
  uint8_t* pWorkBuffer = allocator.allocate(workBytes);
  if (pWorkBuffer == nullptr) return ExchangeResult{Status::OutOfMemory()};
  uint64_t received = 0;
  ExchangeResult result{transfer->ReadToSink(reportedDataSize, pWorkBuffer,
                                             workBytes > 0 ? workBytes : 1, pSink, &received)};
  // Skipped after a failed read, whose status is then returned with the response code left at its
  // default.
  if (result.ok()) result = transfer->End();
  if (result.ok()) onComplete(pWorkBuffer, received == reportedDataSize);
  // A failed read or End comes down here as well. The release has to follow onComplete, which may
  // still hand the buffer to a callback.
  allocator.release(pWorkBuffer);
  return result;
}

}  // namespace

ExchangeResult MtcSendCommandWithoutDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                              const uint32_t* Params, uint8_t NParams) {
  if (Status status = CheckArguments(pDevice, OpCode, Params, NParams); !status.ok()) {
    return ExchangeResult{status};
  }
  base::MutexLock lock(&pDevice->ExchangeLock());
  return pDevice->Execute(static_cast<uint16_t>(OpCode), Params, NParams);
}

ExchangeResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice* pDevice,
                                                  uint32_t OpCode, const uint32_t* Params,
                                                  uint8_t NParams,
                                                  const MtcDataBlockCallback& pFunc,
                                                  uint32_t MaxDataNBytes,
                                                  const MtcWorkBufferAllocator* allocator) {
  if (Status status = CheckArguments(pDevice, OpCode, Params, NParams); !status.ok()) {
    return ExchangeResult{status};
  }
  // Still held while the callback runs inside ReceiveIntoSink, so a callback that started an
  // exchange on this device would ask for the same lock again.
  base::MutexLock lock(&pDevice->ExchangeLock());
  std::vector<uint8_t> block;
  platform::VectorSink sink(&block);
  // A short data phase is no error here: the lambda ignores the flag, and the callback gets the
  // count that arrived, for example 8 bytes of 100 announced.
  return ReceiveIntoSink(*pDevice, OpCode, Params, NParams, MaxDataNBytes, &sink,
                         allocator != nullptr ? *allocator : kDefaultAllocator,
                         [&](uint8_t* pWorkBuffer, bool) {
                           if (pFunc == nullptr) return;
                           // An empty vector may have a null data(), so an empty data phase is
                           // delivered as the work buffer with a length of 0.
                           uint8_t* pData = block.empty() ? pWorkBuffer : block.data();
                           pFunc(pData, static_cast<uint32_t>(block.size()));
                         });
}

ExchangeResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice,
                                                   uint32_t OpCode, const uint32_t* Params,
                                                   uint8_t NParams, uint64_t MaxDataNBytes,
                                                   const MtcDataChunkCallback& pFunc,
                                                   const MtcWorkBufferAllocator* allocator) {
  if (Status status = CheckArguments(pDevice, OpCode, Params, NParams); !status.ok()) {
    return ExchangeResult{status};
  }
  base::MutexLock lock(&pDevice->ExchangeLock());
  ChunkSink sink(pFunc);
  bool whole = false;
  ExchangeResult result =
      ReceiveIntoSink(*pDevice, OpCode, Params, NParams, MaxDataNBytes, &sink,
                      allocator != nullptr ? *allocator : kDefaultAllocator,
                      [&whole](uint8_t*, bool allArrived) { whole = allArrived; });
  if (!result.ok()) return result;
  // Only the status is replaced, so the response code stays in the result. Refusal is tested
  // first: a phase both refused and short is kFailed.
  if (sink.refused)
    result.status = Status::Failed("a piece was refused");
  else if (!whole)
    result.status = Status::Protocol("the data phase ended short");
  return result;
}

ExchangeResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice,
                                                   uint32_t OpCode, const uint32_t* Params,
                                                   uint8_t NParams, uint64_t MaxDataNBytes,
                                                   platform::DataSink* pSink,
                                                   const MtcWorkBufferAllocator* allocator) {
  if (Status status = CheckArguments(pDevice, OpCode, Params, NParams); !status.ok()) {
    return ExchangeResult{status};
  }
  // A null callback in the other overload discards the data, but a null sink is rejected before
  // anything is sent.
  if (pSink == nullptr) return ExchangeResult{Status::InvalidArgument()};
  base::MutexLock lock(&pDevice->ExchangeLock());
  bool whole = false;
  ExchangeResult result =
      ReceiveIntoSink(*pDevice, OpCode, Params, NParams, MaxDataNBytes, pSink,
                      allocator != nullptr ? *allocator : kDefaultAllocator,
                      [&whole](uint8_t*, bool allArrived) { whole = allArrived; });
  if (result.ok() && !whole) result.status = Status::Protocol("the data phase ended short");
  return result;
}

}  // namespace camera_protocol
