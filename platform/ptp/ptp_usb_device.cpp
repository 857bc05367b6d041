// The container protocol of the still-image class over a BulkPipe.
//
// A USB IN transfer ends when its buffer is full, on a short packet or on a
// zero-length packet, so a container is read by transfers whose sizes are
// multiples of the packet size, except the last piece of a container whose
// length is known. The data phase goes straight into the caller's buffer;
// only the payload that shares the first transfer with the header is copied.
#include "platform/ptp/ptp_usb_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/ptp/ptp_fields.h"

namespace ptp {
namespace {

using platform::HResult;
using platform::kE_FAIL;
using platform::kE_INVALIDARG;
using platform::kE_NOTFOUND;
using platform::kE_PROTOCOL;
using platform::kE_TIMEOUT;
using platform::kS_OK;

constexpr size_t kMaxParams = 5;
constexpr size_t kMaxResponseLength = kContainerHeaderSize + 4 * kMaxParams;
constexpr uint32_t kInvalidLength = 0xFFFFFFFFu;
// Zero-length packets tolerated in front of a response (the end of a data
// phase whose length was a multiple of the packet size).
constexpr int kMaxLeadingZeroLength = 3;
constexpr auto kMaxDrainTime = std::chrono::seconds(2);
// The largest dataset this layer reads for itself (DeviceInfo for the model).
constexpr uint64_t kMaxOwnDatasetBytes = 1u << 20;
// Payload left unread at the end of a transfer is read away up to this much;
// a camera announcing more (or sending without end) fails the exchange, and
// the next one starts after the drain, the halt clear or the reset.
constexpr uint64_t kMaxReadAwayBytes = 1u << 20;

class PtpUsbDeviceImpl : public PtpUsbDevice {
 public:
  explicit PtpUsbDeviceImpl(std::unique_ptr<BulkPipe> pipe) : pipe_(std::move(pipe)) {
    packet_ = pipe_->MaxPacketSize();
    if (packet_ == 0) packet_ = 512;
    firstCapacity_ = RoundUp(kContainerHeaderSize);
    scratch_.resize(std::max(RoundUp(512), RoundUp(kMaxResponseLength)));
  }

  HResult OpenSession() {
    base::MutexLock lock(&lock_);
    // A connection dropped mid-exchange may have left a halt or a reply behind.
    pipe_->ClearHalt(Endpoint::kBulkIn);
    pipe_->ClearHalt(Endpoint::kBulkOut);
    Drain();
    nextTransactionId_ = 0;  // OpenSession is transaction 0; the session counts from 1
    const uint32_t sessionId = 1;
    uint32_t response = 0;
    HResult hr = CommandLocked(kOpOpenSession, &sessionId, 1, &response);
    if (hr != kS_OK) return hr;
    if (response != kRespOk && response != kRespSessionAlreadyOpen) return kE_FAIL;
    return kS_OK;
  }

  void Disconnect() override {
    dropped_ = true;
    base::MutexLock lock(&lock_);
    pipe_.reset();
    phase_ = Phase::kIdle;
  }

  HResult ResetDevice(platform::DeviceReset level) override {
    base::MutexLock lock(&lock_);
    if (HResult hr = Usable(); hr != kS_OK) return hr;
    phase_ = Phase::kIdle;
    HResult hr;
    if (level == platform::DeviceReset::kClearHalt) {
      hr = FromStatus(pipe_->ClearHalt(Endpoint::kBulkIn), Endpoint::kBulkIn);
      pipe_->ClearHalt(Endpoint::kBulkOut);
    } else {
      // The reset closed the session: GetDeviceInfo still answers, the rest
      // waits for the device to be opened again.
      hr = FromStatus(pipe_->ResetDevice(level == platform::DeviceReset::kPortReset),
                      Endpoint::kBulkIn);
    }
    if (hr == kS_OK) Drain();
    return Usable() == kS_OK ? hr : kE_NOTFOUND;
  }

  HResult GetModel(std::wstring* model) override {
    base::MutexLock lock(&lock_);
    std::vector<uint8_t> data;
    uint32_t response = 0;
    HResult hr = ReadDatasetLocked(kOpGetDeviceInfo, &data, &response);
    if (hr != kS_OK) return hr;
    if (response != kRespOk) return kE_FAIL;
    std::u16string text;
    if (!ReadDeviceInfoString(data.data(), data.size(), kDiModel, &text)) return kE_PROTOCOL;
    *model = Utf16ToWide(text);
    return kS_OK;
  }

  HResult ExecuteCommandWithoutDataPhase(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                                         uint32_t* responseCode) override {
    base::MutexLock lock(&lock_);
    return CommandLocked(opCode, params, nParams, responseCode);
  }

  HResult ExecuteCommandWithDataToRead(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                                       std::wstring* context, uint32_t* totalDataSize) override {
    base::MutexLock lock(&lock_);
    return BeginReadLocked(opCode, params, nParams, context, totalDataSize);
  }

  HResult ReadData(const std::wstring& context, uint8_t* buffer, uint32_t size,
                   uint32_t* bytesRead) override {
    base::MutexLock lock(&lock_);
    return ReadDataLocked(context, buffer, size, bytesRead);
  }

  // The whole rest of the data phase streams through the pipe; a caller
  // asking for less than that is served piece by piece.
  HResult ReadDataToSink(const std::wstring& context, uint64_t size, uint8_t* work,
                         uint32_t workSize, platform::DataSink* sink,
                         uint64_t* bytesRead) override {
    {
      base::MutexLock lock(&lock_);
      if (Usable() == kS_OK && phase_ == Phase::kData && context == context_ &&
          size >= dataTotal_ - delivered_) {
        return StreamRestLocked(sink, bytesRead);
      }
    }
    return PortableDevice::ReadDataToSink(context, size, work, workSize, sink, bytesRead);
  }

  HResult EndDataTransfer(const std::wstring& context, uint32_t* responseCode) override {
    base::MutexLock lock(&lock_);
    return EndLocked(context, responseCode);
  }

 private:
  enum class Phase {
    kIdle,
    kData,          // a data phase is being read
    kResponseKept,  // the device answered without a data phase
  };

  size_t RoundUp(size_t n) const EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    return (n + packet_ - 1) / packet_ * packet_;
  }

  HResult Usable() const EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    return (dropped_ || gone_ || !pipe_) ? kE_NOTFOUND : kS_OK;
  }

  HResult FromStatus(TransferStatus status, Endpoint endpoint) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    switch (status) {
      case TransferStatus::kOk:
        return kS_OK;
      case TransferStatus::kTimeout:
        return kE_TIMEOUT;
      case TransferStatus::kStall:
        pipe_->ClearHalt(endpoint);
        return kE_FAIL;
      case TransferStatus::kNoDevice:
        gone_ = true;
        return kE_NOTFOUND;
      case TransferStatus::kError:
        break;
    }
    return kE_FAIL;
  }

  // Ends the exchange in progress with a failure and leaves the pipe ready
  // for the next one: stale IN data is read away and both bulk endpoints
  // are cleared.
  HResult Fail(HResult hr) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    phase_ = Phase::kIdle;
    if (Usable() == kS_OK) {
      Drain();
      pipe_->ClearHalt(Endpoint::kBulkIn);
      pipe_->ClearHalt(Endpoint::kBulkOut);
    }
    return hr;
  }

  void Drain() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    const auto deadline = std::chrono::steady_clock::now() + kMaxDrainTime;
    while (std::chrono::steady_clock::now() < deadline && !dropped_) {
      size_t got = 0;
      TransferStatus status = pipe_->BulkIn(scratch_.data(), scratch_.size(), &got, kDrainQuietMs);
      if (status == TransferStatus::kNoDevice) gone_ = true;
      if (status != TransferStatus::kOk) break;
    }
  }

  uint32_t NextTransactionId() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    uint32_t id = nextTransactionId_++;
    if (nextTransactionId_ == 0xFFFFFFFFu) nextTransactionId_ = 1;  // 0xFFFFFFFF is reserved
    return id;
  }

  // A transfer left open by a caller that never ended it is abandoned.
  void AbandonOpenTransfer() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (phase_ != Phase::kIdle) Fail(kS_OK);
  }

  HResult SendRequest(uint16_t opCode, const uint32_t* params, uint8_t nParams, uint32_t tid)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    std::vector<uint8_t> request =
        BuildParameterContainer(kContainerCommand, opCode, tid, params, nParams);
    size_t sent = 0;
    HResult hr =
        FromStatus(pipe_->BulkOut(request.data(), request.size(), &sent, kTransferTimeoutMs),
                   Endpoint::kBulkOut);
    if (hr == kS_OK && sent != request.size()) hr = kE_FAIL;
    return hr;
  }

  // Checks a response container that filled `got` bytes of one transfer.
  HResult CheckResponse(const uint8_t* data, size_t got, uint32_t tid, uint32_t* responseCode) {
    ContainerHeader header;
    if (!ParseContainerHeader(data, got, &header)) return kE_PROTOCOL;
    if (header.type != kContainerResponse || header.transactionId != tid || header.length != got ||
        header.length < kContainerHeaderSize || header.length > kMaxResponseLength ||
        (header.length - kContainerHeaderSize) % 4 != 0) {
      return kE_PROTOCOL;
    }
    *responseCode = header.code;
    return kS_OK;
  }

  // The first transfer of a container: the packet that holds its header.
  // Reading no more than that keeps the framing right whether or not the
  // device ends containers of a packet-size multiple with a zero-length
  // packet; such a stray packet in front of a container is skipped.
  HResult ReadFirstPacket(size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    for (int zeroLength = 0;; ++zeroLength) {
      HResult hr =
          FromStatus(pipe_->BulkIn(scratch_.data(), firstCapacity_, got, kTransferTimeoutMs),
                     Endpoint::kBulkIn);
      if (hr != kS_OK) return hr;
      if (*got > 0) return kS_OK;
      if (zeroLength == kMaxLeadingZeroLength) return kE_PROTOCOL;
    }
  }

  // Completes a response container that is longer than its first packet.
  HResult ReadResponseRest(size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    ContainerHeader header;
    if (!ParseContainerHeader(scratch_.data(), *got, &header)) return kE_PROTOCOL;
    if (header.type != kContainerResponse || header.length <= *got ||
        header.length > kMaxResponseLength || *got < firstCapacity_) {
      return kS_OK;  // complete, or judged by CheckResponse
    }
    size_t more = 0;
    HResult hr = FromStatus(
        pipe_->BulkIn(scratch_.data() + *got, header.length - *got, &more, kTransferTimeoutMs),
        Endpoint::kBulkIn);
    *got += more;
    return hr;
  }

  HResult ReadResponse(uint32_t tid, uint32_t* responseCode) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    size_t got = 0;
    HResult hr = ReadFirstPacket(&got);
    if (hr == kS_OK) hr = ReadResponseRest(&got);
    if (hr != kS_OK) return hr;
    return CheckResponse(scratch_.data(), got, tid, responseCode);
  }

  HResult CommandLocked(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                        uint32_t* responseCode) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (HResult hr = Usable(); hr != kS_OK) return hr;
    if (nParams > kMaxParams || (nParams > 0 && params == nullptr)) return kE_INVALIDARG;
    AbandonOpenTransfer();
    const uint32_t tid = NextTransactionId();
    HResult hr = SendRequest(opCode, params, nParams, tid);
    if (hr == kS_OK) hr = ReadResponse(tid, responseCode);
    return hr == kS_OK ? kS_OK : Fail(hr);
  }

  HResult BeginReadLocked(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                          std::wstring* context, uint32_t* totalDataSize)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (HResult hr = Usable(); hr != kS_OK) return hr;
    if (nParams > kMaxParams || (nParams > 0 && params == nullptr)) return kE_INVALIDARG;
    AbandonOpenTransfer();
    const uint32_t tid = NextTransactionId();
    HResult hr = SendRequest(opCode, params, nParams, tid);
    size_t got = 0;
    if (hr == kS_OK) hr = ReadFirstPacket(&got);
    if (hr == kS_OK) hr = ReadResponseRest(&got);
    if (hr != kS_OK) return Fail(hr);

    ContainerHeader header;
    if (!ParseContainerHeader(scratch_.data(), got, &header)) return Fail(kE_PROTOCOL);
    transactionId_ = tid;
    context_ = L"ptp-transfer:" + std::to_wstring(tid);
    leftover_.clear();
    leftoverPos_ = 0;
    delivered_ = 0;

    if (header.type == kContainerResponse) {
      uint32_t response = 0;
      if (HResult bad = CheckResponse(scratch_.data(), got, tid, &response); bad != kS_OK) {
        return Fail(bad);
      }
      keptResponse_ = response;
      dataTotal_ = 0;
      phase_ = Phase::kResponseKept;
    } else {
      if (header.type != kContainerData || header.transactionId != tid || header.code != opCode ||
          header.length < kContainerHeaderSize || header.length == kInvalidLength) {
        return Fail(kE_PROTOCOL);
      }
      dataTotal_ = header.length - kContainerHeaderSize;
      received_ = got - kContainerHeaderSize;
      if (received_ > dataTotal_) return Fail(kE_PROTOCOL);
      leftover_.assign(scratch_.data() + kContainerHeaderSize, scratch_.data() + got);
      // A short first transfer ends the container even if it announced more.
      dataEnded_ = received_ == dataTotal_ || got < firstCapacity_;
      phase_ = Phase::kData;
    }
    *context = context_;
    *totalDataSize = dataTotal_;
    return kS_OK;
  }

  // One IN transfer of payload into dest, at most `capacity` bytes. Marks the
  // data phase ended on a short transfer or when the container is complete.
  HResult ReadPayload(uint8_t* dest, size_t capacity, size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (dropped_) return kE_NOTFOUND;
    HResult hr =
        FromStatus(pipe_->BulkIn(dest, capacity, got, kTransferTimeoutMs), Endpoint::kBulkIn);
    if (hr != kS_OK) return hr;
    if (*got > dataTotal_ - received_) return kE_PROTOCOL;
    received_ += *got;
    if (*got < capacity || received_ == dataTotal_) dataEnded_ = true;
    return kS_OK;
  }

  HResult ReadDataLocked(const std::wstring& context, uint8_t* buffer, uint32_t size,
                         uint32_t* bytesRead) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (HResult hr = Usable(); hr != kS_OK) return hr;
    if (phase_ == Phase::kIdle || context != context_) return kE_INVALIDARG;
    *bytesRead = 0;
    if (phase_ == Phase::kResponseKept) return kS_OK;

    const uint64_t want = std::min<uint64_t>(size, dataTotal_ - delivered_);
    if (want > 0 && buffer == nullptr) return kE_INVALIDARG;
    uint64_t copied = 0;
    while (copied < want) {
      if (leftoverPos_ < leftover_.size()) {
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(leftover_.size() - leftoverPos_, want - copied));
        std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftoverPos_), n,
                    buffer + copied);
        leftoverPos_ += n;
        copied += n;
        continue;
      }
      if (dataEnded_) break;
      const uint64_t need = want - copied;
      const uint64_t rest = dataTotal_ - received_;
      const size_t chunk = WholePackets(kChunkBytes, packet_);
      size_t capacity;
      if (need == rest && need <= chunk) {
        capacity = static_cast<size_t>(need);  // the container's last piece
      } else {
        capacity = static_cast<size_t>(std::min<uint64_t>(need, chunk) / packet_ * packet_);
      }
      size_t got = 0;
      if (capacity == 0) {
        // Less than a packet wanted in mid-container: read a packet aside.
        HResult hr = ReadPayload(scratch_.data(), packet_, &got);
        if (hr != kS_OK) return Fail(hr);
        leftover_.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got));
        leftoverPos_ = 0;
        continue;
      }
      HResult hr = ReadPayload(buffer + copied, capacity, &got);
      if (hr != kS_OK) return Fail(hr);
      copied += got;
    }
    delivered_ += copied;
    *bytesRead = static_cast<uint32_t>(copied);
    return kS_OK;
  }

  // Only while a data phase is being read.
  HResult StreamRestLocked(platform::DataSink* sink, uint64_t* bytesRead)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    uint64_t delivered = 0;
    if (leftoverPos_ < leftover_.size()) {
      delivered = leftover_.size() - leftoverPos_;
      sink->Take(leftover_.data() + leftoverPos_, static_cast<size_t>(delivered));
      leftoverPos_ = leftover_.size();
    }
    if (!dataEnded_) {
      uint64_t got = 0;
      HResult hr =
          FromStatus(pipe_->BulkInStream(dataTotal_ - received_, sink, kTransferTimeoutMs, &got),
                     Endpoint::kBulkIn);
      delivered += got;
      received_ += got;
      if (hr != kS_OK && sink->Abandoned()) return CutShortLocked();
      if (hr != kS_OK) return Fail(hr);
      dataEnded_ = true;  // complete, or ended by a short packet
    }
    delivered_ += delivered;
    *bytesRead = delivered;
    return kS_OK;
  }

  // A data phase its reader gave up is cancelled, not read to its end: the
  // session stays open for what follows. A device that refuses the cancel
  // is brought back as after any failed exchange.
  HResult CutShortLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    phase_ = Phase::kIdle;
    if (Usable() != kS_OK) return kE_FAIL;
    const TransferStatus status = pipe_->CancelTransaction(transactionId_);
    if (status == TransferStatus::kNoDevice) gone_ = true;
    if (status != TransferStatus::kOk) return Fail(kE_FAIL);
    Drain();
    return kE_FAIL;
  }

  HResult EndLocked(const std::wstring& context, uint32_t* responseCode)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (HResult hr = Usable(); hr != kS_OK) return hr;
    if (phase_ == Phase::kIdle || context != context_) return kE_INVALIDARG;
    if (phase_ == Phase::kResponseKept) {
      phase_ = Phase::kIdle;
      *responseCode = keptResponse_;
      return kS_OK;
    }
    // Payload the caller did not read is read away before the response.
    if (!dataEnded_ && dataTotal_ - received_ > kMaxReadAwayBytes) return Fail(kE_PROTOCOL);
    while (!dataEnded_) {
      const uint64_t rest = dataTotal_ - received_;
      size_t capacity = rest < scratch_.size() ? static_cast<size_t>(rest) : scratch_.size();
      size_t got = 0;
      HResult hr = ReadPayload(scratch_.data(), capacity, &got);
      if (hr != kS_OK) return Fail(hr);
    }
    HResult hr = ReadResponse(transactionId_, responseCode);
    if (hr != kS_OK) return Fail(hr);
    phase_ = Phase::kIdle;
    return kS_OK;
  }

  HResult ReadDatasetLocked(uint16_t opCode, std::vector<uint8_t>* data, uint32_t* response)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    std::wstring context;
    uint32_t total = 0;
    HResult hr = BeginReadLocked(opCode, nullptr, 0, &context, &total);
    if (hr != kS_OK) return hr;
    if (total > kMaxOwnDatasetBytes) return Fail(kE_PROTOCOL);
    data->clear();
    if (phase_ == Phase::kData) {
      platform::VectorSink sink(data);
      uint64_t got = 0;
      hr = StreamRestLocked(&sink, &got);
      if (hr != kS_OK) return hr;
    }
    return EndLocked(context, response);
  }

  base::Mutex lock_;
  std::atomic<bool> dropped_{false};
  std::unique_ptr<BulkPipe> pipe_ GUARDED_BY(lock_);
  size_t packet_ GUARDED_BY(lock_) = 512;
  size_t firstCapacity_ GUARDED_BY(lock_) = 512;    // the packet size, or more if a header needs it
  std::vector<uint8_t> scratch_ GUARDED_BY(lock_);  // a multiple of the packet size
  bool gone_ GUARDED_BY(lock_) = false;
  uint32_t nextTransactionId_ GUARDED_BY(lock_) = 0;

  Phase phase_ GUARDED_BY(lock_) = Phase::kIdle;
  uint32_t transactionId_ GUARDED_BY(lock_) = 0;
  std::wstring context_ GUARDED_BY(lock_);
  uint32_t keptResponse_ GUARDED_BY(lock_) = 0;
  uint64_t dataTotal_ GUARDED_BY(lock_) = 0;         // payload bytes the data container announced
  uint64_t received_ GUARDED_BY(lock_) = 0;          // payload bytes taken from the pipe
  uint64_t delivered_ GUARDED_BY(lock_) = 0;         // payload bytes handed to the caller
  bool dataEnded_ GUARDED_BY(lock_) = false;         // the data container's transfers are over
  std::vector<uint8_t> leftover_ GUARDED_BY(lock_);  // payload received but not yet handed over
  size_t leftoverPos_ GUARDED_BY(lock_) = 0;
};

}  // namespace

std::shared_ptr<PtpUsbDevice> OpenPtpUsbConnection(std::unique_ptr<BulkPipe> pipe,
                                                   platform::HResult* result) {
  if (!pipe) {
    *result = kE_INVALIDARG;
    return nullptr;
  }
  auto device = std::make_shared<PtpUsbDeviceImpl>(std::move(pipe));
  *result = device->OpenSession();
  if (*result != kS_OK) return nullptr;
  return device;
}

std::shared_ptr<platform::PortableDevice> OpenPtpUsbDevice(std::unique_ptr<BulkPipe> pipe,
                                                           platform::HResult* result) {
  return OpenPtpUsbConnection(std::move(pipe), result);
}

}  // namespace ptp
