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
#include "platform/ptp/ptp_container.h"
#include "ptp/datasets.h"

namespace ptp {
namespace {

using platform::ExchangeResult;
using platform::Status;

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

  Status OpenSession() {
    base::MutexLock lock(&lock_);
    // A connection dropped mid-exchange may have left a halt or a reply behind.
    pipe_->ClearHalt(Endpoint::kBulkIn);
    pipe_->ClearHalt(Endpoint::kBulkOut);
    Drain();
    nextTransactionId_ = 0;  // OpenSession is transaction 0; the session counts from 1
    const uint32_t sessionId = 1;
    uint32_t response = 0;
    Status hr = CommandLocked(kOpOpenSession, &sessionId, 1, &response);
    if (!hr.ok()) return hr;
    if (response != kRespOk && response != kRespSessionAlreadyOpen) return Status::Failed();
    return Status::Ok();
  }

  void Disconnect() override {
    dropped_ = true;
    base::MutexLock lock(&lock_);
    pipe_.reset();
    phase_ = Phase::kIdle;
  }

  Status ResetDevice(platform::DeviceReset level) override {
    base::MutexLock lock(&lock_);
    if (Status hr = Usable(); !hr.ok()) return hr;
    phase_ = Phase::kIdle;
    Status hr;
    if (level == platform::DeviceReset::kClearHalt) {
      hr = FromStatus(pipe_->ClearHalt(Endpoint::kBulkIn), Endpoint::kBulkIn);
      pipe_->ClearHalt(Endpoint::kBulkOut);
    } else {
      // The reset closed the session: GetDeviceInfo still answers, the rest
      // waits for the device to be opened again.
      hr = FromStatus(pipe_->ResetDevice(level == platform::DeviceReset::kPortReset),
                      Endpoint::kBulkIn);
    }
    if (hr.ok()) Drain();
    return Usable().ok() ? hr : Status::Gone();
  }

  Status GetModel(std::wstring* model) override {
    base::MutexLock lock(&lock_);
    std::vector<uint8_t> data;
    uint32_t response = 0;
    Status hr = ReadDatasetLocked(kOpGetDeviceInfo, &data, &response);
    if (!hr.ok()) return hr;
    if (response != kRespOk) return Status::Failed();
    std::u16string text;
    if (!ReadDeviceInfoString(data.data(), data.size(), kDiModel, &text)) return Status::Protocol();
    *model = Utf16ToWide(text);
    return Status::Ok();
  }

  ExchangeResult Execute(uint16_t opCode, const uint32_t* params, uint8_t nParams) override {
    base::MutexLock lock(&lock_);
    uint32_t response = 0;
    Status status = CommandLocked(opCode, params, nParams, &response);
    return Ended(std::move(status), response);
  }

  Status ExecuteWithDataIn(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                           std::unique_ptr<platform::DataTransfer>* transfer) override {
    base::MutexLock lock(&lock_);
    uint32_t tid = 0;
    uint32_t total = 0;
    Status status = BeginReadLocked(opCode, params, nParams, &tid, &total);
    if (status.ok()) *transfer = std::make_unique<Transfer>(this, tid, total);
    return status;
  }

 private:
  // One data-in phase, named by its transaction id: a transfer that is not
  // the current one any more is refused.
  class Transfer final : public platform::DataTransfer {
   public:
    Transfer(PtpUsbDeviceImpl* device, uint32_t tid, uint32_t total)
        : device_(device), tid_(tid), total_(total) {}

    uint32_t TotalSize() const override { return total_; }

    Status Read(uint8_t* buffer, uint32_t size, uint32_t* bytesRead) override {
      base::MutexLock lock(&device_->lock_);
      return device_->ReadDataLocked(tid_, buffer, size, bytesRead);
    }

    // The whole rest of the data phase streams through the pipe; a caller
    // asking for less than that is served piece by piece.
    Status ReadToSink(uint64_t size, uint8_t* work, uint32_t workSize, platform::DataSink* sink,
                      uint64_t* bytesRead) override {
      {
        PtpUsbDeviceImpl& d = *device_;
        base::MutexLock lock(&d.lock_);
        if (d.Usable().ok() && d.phase_ == Phase::kData && tid_ == d.transactionId_ &&
            size >= d.dataTotal_ - d.delivered_) {
          return d.StreamRestLocked(sink, bytesRead);
        }
      }
      return DataTransfer::ReadToSink(size, work, workSize, sink, bytesRead);
    }

    ExchangeResult End() override {
      base::MutexLock lock(&device_->lock_);
      uint32_t response = 0;
      Status status = device_->EndLocked(tid_, &response);
      return Ended(std::move(status), response);
    }

   private:
    PtpUsbDeviceImpl* const device_;
    const uint32_t tid_;
    const uint32_t total_;
  };

  // A response container carries a 16-bit code: it is read as one.
  static ExchangeResult Ended(Status status, uint32_t response) {
    if (!status.ok()) return ExchangeResult{std::move(status), 0};
    return ExchangeResult{std::move(status), static_cast<uint16_t>(response)};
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

  Status Usable() const EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    return (dropped_ || gone_ || !pipe_) ? Status::Gone() : Status::Ok();
  }

  Status FromStatus(TransferStatus status, Endpoint endpoint) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    switch (status) {
      case TransferStatus::kOk:
        return Status::Ok();
      case TransferStatus::kTimeout:
        return Status::TimedOut();
      case TransferStatus::kStall:
        pipe_->ClearHalt(endpoint);
        return Status::Failed();
      case TransferStatus::kNoDevice:
        gone_ = true;
        return Status::Gone();
      case TransferStatus::kError:
        break;
    }
    return Status::Failed();
  }

  // Ends the exchange in progress with a failure and leaves the pipe ready
  // for the next one: stale IN data is read away and both bulk endpoints
  // are cleared.
  Status Fail(Status hr) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    phase_ = Phase::kIdle;
    if (Usable().ok()) {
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
    if (phase_ != Phase::kIdle) Fail(Status::Ok());
  }

  Status SendRequest(uint16_t opCode, const uint32_t* params, uint8_t nParams, uint32_t tid)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    std::vector<uint8_t> request =
        BuildParameterContainer(kContainerCommand, opCode, tid, params, nParams);
    size_t sent = 0;
    Status hr =
        FromStatus(pipe_->BulkOut(request.data(), request.size(), &sent, kTransferTimeoutMs),
                   Endpoint::kBulkOut);
    if (hr.ok() && sent != request.size()) hr = Status::Failed();
    return hr;
  }

  // Checks a response container that filled `got` bytes of one transfer.
  Status CheckResponse(const uint8_t* data, size_t got, uint32_t tid, uint32_t* responseCode) {
    ContainerHeader header;
    if (!ParseContainerHeader(data, got, &header)) return Status::Protocol();
    if (header.type != kContainerResponse || header.transactionId != tid || header.length != got ||
        header.length < kContainerHeaderSize || header.length > kMaxResponseLength ||
        (header.length - kContainerHeaderSize) % 4 != 0) {
      return Status::Protocol();
    }
    *responseCode = header.code;
    return Status::Ok();
  }

  // The first transfer of a container: the packet that holds its header.
  // Reading no more than that keeps the framing right whether or not the
  // device ends containers of a packet-size multiple with a zero-length
  // packet; such a stray packet in front of a container is skipped.
  Status ReadFirstPacket(size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    for (int zeroLength = 0;; ++zeroLength) {
      Status hr =
          FromStatus(pipe_->BulkIn(scratch_.data(), firstCapacity_, got, kTransferTimeoutMs),
                     Endpoint::kBulkIn);
      if (!hr.ok()) return hr;
      if (*got > 0) return Status::Ok();
      if (zeroLength == kMaxLeadingZeroLength) return Status::Protocol();
    }
  }

  // Completes a response container that is longer than its first packet.
  Status ReadResponseRest(size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    ContainerHeader header;
    if (!ParseContainerHeader(scratch_.data(), *got, &header)) return Status::Protocol();
    if (header.type != kContainerResponse || header.length <= *got ||
        header.length > kMaxResponseLength || *got < firstCapacity_) {
      return Status::Ok();  // complete, or judged by CheckResponse
    }
    size_t more = 0;
    Status hr = FromStatus(
        pipe_->BulkIn(scratch_.data() + *got, header.length - *got, &more, kTransferTimeoutMs),
        Endpoint::kBulkIn);
    *got += more;
    return hr;
  }

  Status ReadResponse(uint32_t tid, uint32_t* responseCode) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    size_t got = 0;
    Status hr = ReadFirstPacket(&got);
    if (hr.ok()) hr = ReadResponseRest(&got);
    if (!hr.ok()) return hr;
    return CheckResponse(scratch_.data(), got, tid, responseCode);
  }

  Status CommandLocked(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                       uint32_t* responseCode) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (Status hr = Usable(); !hr.ok()) return hr;
    if (nParams > kMaxParams || (nParams > 0 && params == nullptr))
      return Status::InvalidArgument();
    AbandonOpenTransfer();
    const uint32_t tid = NextTransactionId();
    Status hr = SendRequest(opCode, params, nParams, tid);
    if (hr.ok()) hr = ReadResponse(tid, responseCode);
    return hr.ok() ? Status::Ok() : Fail(hr);
  }

  Status BeginReadLocked(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                         uint32_t* transferId, uint32_t* totalDataSize)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (Status hr = Usable(); !hr.ok()) return hr;
    if (nParams > kMaxParams || (nParams > 0 && params == nullptr))
      return Status::InvalidArgument();
    AbandonOpenTransfer();
    const uint32_t tid = NextTransactionId();
    Status hr = SendRequest(opCode, params, nParams, tid);
    size_t got = 0;
    if (hr.ok()) hr = ReadFirstPacket(&got);
    if (hr.ok()) hr = ReadResponseRest(&got);
    if (!hr.ok()) return Fail(hr);

    ContainerHeader header;
    if (!ParseContainerHeader(scratch_.data(), got, &header)) return Fail(Status::Protocol());
    transactionId_ = tid;
    leftover_.clear();
    leftoverPos_ = 0;
    delivered_ = 0;

    if (header.type == kContainerResponse) {
      uint32_t response = 0;
      if (Status bad = CheckResponse(scratch_.data(), got, tid, &response); !bad.ok()) {
        return Fail(bad);
      }
      keptResponse_ = response;
      dataTotal_ = 0;
      phase_ = Phase::kResponseKept;
    } else {
      if (header.type != kContainerData || header.transactionId != tid || header.code != opCode ||
          header.length < kContainerHeaderSize || header.length == kInvalidLength) {
        return Fail(Status::Protocol());
      }
      dataTotal_ = header.length - kContainerHeaderSize;
      received_ = got - kContainerHeaderSize;
      if (received_ > dataTotal_) return Fail(Status::Protocol());
      leftover_.assign(scratch_.data() + kContainerHeaderSize, scratch_.data() + got);
      // A short first transfer ends the container even if it announced more.
      dataEnded_ = received_ == dataTotal_ || got < firstCapacity_;
      phase_ = Phase::kData;
    }
    *transferId = tid;
    *totalDataSize = static_cast<uint32_t>(dataTotal_);
    return Status::Ok();
  }

  // One IN transfer of payload into dest, at most `capacity` bytes. Marks the
  // data phase ended on a short transfer or when the container is complete.
  Status ReadPayload(uint8_t* dest, size_t capacity, size_t* got) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (dropped_) return Status::Gone();
    Status hr =
        FromStatus(pipe_->BulkIn(dest, capacity, got, kTransferTimeoutMs), Endpoint::kBulkIn);
    if (!hr.ok()) return hr;
    if (*got > dataTotal_ - received_) return Status::Protocol();
    received_ += *got;
    if (*got < capacity || received_ == dataTotal_) dataEnded_ = true;
    return Status::Ok();
  }

  Status ReadDataLocked(uint32_t transferId, uint8_t* buffer, uint32_t size, uint32_t* bytesRead)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (Status hr = Usable(); !hr.ok()) return hr;
    if (phase_ == Phase::kIdle || transferId != transactionId_) return Status::InvalidArgument();
    *bytesRead = 0;
    if (phase_ == Phase::kResponseKept) return Status::Ok();

    const uint64_t want = std::min<uint64_t>(size, dataTotal_ - delivered_);
    if (want > 0 && buffer == nullptr) return Status::InvalidArgument();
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
        Status hr = ReadPayload(scratch_.data(), packet_, &got);
        if (!hr.ok()) return Fail(hr);
        leftover_.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got));
        leftoverPos_ = 0;
        continue;
      }
      Status hr = ReadPayload(buffer + copied, capacity, &got);
      if (!hr.ok()) return Fail(hr);
      copied += got;
    }
    delivered_ += copied;
    *bytesRead = static_cast<uint32_t>(copied);
    return Status::Ok();
  }

  // Only while a data phase is being read.
  Status StreamRestLocked(platform::DataSink* sink, uint64_t* bytesRead)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    uint64_t delivered = 0;
    if (leftoverPos_ < leftover_.size()) {
      delivered = leftover_.size() - leftoverPos_;
      sink->Take(leftover_.data() + leftoverPos_, static_cast<size_t>(delivered));
      leftoverPos_ = leftover_.size();
    }
    if (!dataEnded_) {
      uint64_t got = 0;
      Status hr =
          FromStatus(pipe_->BulkInStream(dataTotal_ - received_, sink, kTransferTimeoutMs, &got),
                     Endpoint::kBulkIn);
      delivered += got;
      received_ += got;
      if (!hr.ok() && sink->Abandoned()) return CutShortLocked();
      if (!hr.ok()) return Fail(hr);
      dataEnded_ = true;  // complete, or ended by a short packet
    }
    delivered_ += delivered;
    *bytesRead = delivered;
    return Status::Ok();
  }

  // A data phase its reader gave up is cancelled, not read to its end: the
  // session stays open for what follows. A device that refuses the cancel
  // is brought back as after any failed exchange.
  Status CutShortLocked() EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    phase_ = Phase::kIdle;
    if (!Usable().ok()) return Status::Failed();
    const TransferStatus status = pipe_->CancelTransaction(transactionId_);
    if (status == TransferStatus::kNoDevice) gone_ = true;
    if (status != TransferStatus::kOk) return Fail(Status::Failed());
    Drain();
    return Status::Failed();
  }

  Status EndLocked(uint32_t transferId, uint32_t* responseCode) EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    if (Status hr = Usable(); !hr.ok()) return hr;
    if (phase_ == Phase::kIdle || transferId != transactionId_) return Status::InvalidArgument();
    if (phase_ == Phase::kResponseKept) {
      phase_ = Phase::kIdle;
      *responseCode = keptResponse_;
      return Status::Ok();
    }
    // Payload the caller did not read is read away before the response.
    if (!dataEnded_ && dataTotal_ - received_ > kMaxReadAwayBytes) return Fail(Status::Protocol());
    while (!dataEnded_) {
      const uint64_t rest = dataTotal_ - received_;
      size_t capacity = rest < scratch_.size() ? static_cast<size_t>(rest) : scratch_.size();
      size_t got = 0;
      Status hr = ReadPayload(scratch_.data(), capacity, &got);
      if (!hr.ok()) return Fail(hr);
    }
    Status hr = ReadResponse(transactionId_, responseCode);
    if (!hr.ok()) return Fail(hr);
    phase_ = Phase::kIdle;
    return Status::Ok();
  }

  Status ReadDatasetLocked(uint16_t opCode, std::vector<uint8_t>* data, uint32_t* response)
      EXCLUSIVE_LOCKS_REQUIRED(lock_) {
    uint32_t transferId = 0;
    uint32_t total = 0;
    Status hr = BeginReadLocked(opCode, nullptr, 0, &transferId, &total);
    if (!hr.ok()) return hr;
    if (total > kMaxOwnDatasetBytes) return Fail(Status::Protocol());
    data->clear();
    if (phase_ == Phase::kData) {
      platform::VectorSink sink(data);
      uint64_t got = 0;
      hr = StreamRestLocked(&sink, &got);
      if (!hr.ok()) return hr;
    }
    return EndLocked(transferId, response);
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
                                                   platform::Status* result) {
  if (!pipe) {
    *result = Status::InvalidArgument();
    return nullptr;
  }
  auto device = std::make_shared<PtpUsbDeviceImpl>(std::move(pipe));
  *result = device->OpenSession();
  if (!result->ok()) return nullptr;
  return device;
}

std::shared_ptr<platform::PortableDevice> OpenPtpUsbDevice(std::unique_ptr<BulkPipe> pipe,
                                                           platform::Status* result) {
  return OpenPtpUsbConnection(std::move(pipe), result);
}

}  // namespace ptp
