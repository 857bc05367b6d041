// A scripted platform::PortableDevice for the protocol tests: records every
// call and answers as configured.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/portable_devices.h"

namespace protocol_test {

// One recorded call. Record is given brace lists, so the order of these fields matters. Reads and
// ends carry opCode 0 and no parameters, and DeviceCall{} has the kind kCommand.
struct DeviceCall {
  enum Kind { kCommand, kCommandWithData, kRead, kEnd } kind;
  uint16_t opCode = 0;
  std::vector<uint32_t> params;
  uint32_t size = 0;  // for kRead: the size asked for
};

class FakePortableDevice : public platform::PortableDevice {
 public:
  // Marks an answer as not overridden, so this value itself cannot be scripted as a size.
  static constexpr uint32_t kDataSize = 0xFFFFFFFFu;

  // Answers.
  platform::Status commandResult;
  // The next three fail a data exchange at different stages: before a transfer exists, at each
  // Read, or at End.
  platform::Status executeResult;
  platform::Status readResult;
  platform::Status endResult;
  // Answers both plain commands and the End of a transfer, but only where the scripted status is
  // ok.
  uint16_t responseCode = 0x2001;
  std::vector<uint8_t> data;          // the data phase
  // Lets the announced size differ from the delivered one: with 100 here and 40 bytes of data,
  // TotalSize says 100 while the reads yield 40 bytes in all.
  uint32_t reportedSize = kDataSize;  // kDataSize: data.size()
  uint32_t readReturns = kDataSize;   // bytes Read claims; kDataSize: what it copied

  // Returns a copy made under the lock, so the caller's list does not change while further calls
  // are recorded.
  std::vector<DeviceCall> Calls() {
    base::MutexLock lock(&lock_);
    return calls_;
  }

  platform::Status GetModel(std::wstring* model) override {
    *model = L"KELVOR QX90";
    return platform::Status::Ok();
  }

  platform::ExchangeResult Execute(uint16_t opCode, const uint32_t* params,
                                   uint8_t nParams) override {
    // Recorded before the scripted status is looked at, so failed calls are listed too. The
    // parameters are copied because the caller's array may be gone by the time a test reads them.
    Record({DeviceCall::kCommand, opCode, std::vector<uint32_t>(params, params + nParams), 0});
    if (!commandResult.ok()) return platform::ExchangeResult{commandResult};
    return platform::ExchangeResult{platform::Status::Ok(), responseCode};
  }

  platform::Status ExecuteWithDataIn(uint16_t opCode, const uint32_t* params, uint8_t nParams,
                                     std::unique_ptr<platform::DataTransfer>* transfer) override {
    Record(
        {DeviceCall::kCommandWithData, opCode, std::vector<uint32_t>(params, params + nParams), 0});
    if (!executeResult.ok()) return executeResult;
    // Every new transfer serves the data from its start again.
    readPos_ = 0;
    const uint32_t total =
        reportedSize == kDataSize ? static_cast<uint32_t>(data.size()) : reportedSize;
    *transfer = std::make_unique<Transfer>(this, ++transfers_, total);
    return platform::Status::Ok();
  }

 private:
  // Only the latest transfer is served, as a device serves only its
  // current one.
  class Transfer final : public platform::DataTransfer {
   public:
    Transfer(FakePortableDevice* device, int id, uint32_t total)
        : device_(device), id_(id), total_(total) {}
    uint32_t TotalSize() const override { return total_; }

    platform::Status Read(uint8_t* buffer, uint32_t size, uint32_t* bytesRead) override {
      FakePortableDevice& d = *device_;
      d.Record({DeviceCall::kRead, 0, {}, size});
      // Starting a transfer raises transfers_, so after a second one begins, the first, with id 1,
      // is refused from then on. The attempt is still recorded.
      if (id_ != d.transfers_) return platform::Status::InvalidArgument();
      if (!d.readResult.ok()) return d.readResult;
      // Cut to what is left: 10 bytes read in steps of 8 give 8, then 2, then 0, and the read of 0
      // bytes still succeeds.
      const uint32_t n =
          std::min<uint32_t>(size, static_cast<uint32_t>(d.data.size() - d.readPos_));
      std::copy_n(d.data.begin() + static_cast<std::ptrdiff_t>(d.readPos_), n, buffer);
      // Moves by the bytes really copied, even when readReturns makes the call claim another
      // number.
      d.readPos_ += n;
      *bytesRead = d.readReturns == kDataSize ? n : d.readReturns;
      return platform::Status::Ok();
    }

    platform::ExchangeResult End() override {
      FakePortableDevice& d = *device_;
      d.Record({DeviceCall::kEnd, 0, {}, 0});
      // Only the id is checked here; ending before all the data has been read is accepted.
      if (id_ != d.transfers_) return platform::ExchangeResult{platform::Status::InvalidArgument()};
      if (!d.endResult.ok()) return platform::ExchangeResult{d.endResult};
      return platform::ExchangeResult{platform::Status::Ok(), d.responseCode};
    }

   private:
    // Not owned: the fake must outlive the transfers it hands out.
    FakePortableDevice* device_;
    int id_;
    uint32_t total_;
  };

  void Record(DeviceCall call) {
    base::MutexLock lock(&lock_);
    calls_.push_back(std::move(call));
  }

  base::Mutex lock_;
  std::vector<DeviceCall> calls_ GUARDED_BY(lock_);
  size_t readPos_ = 0;  // the data phase reads on from here
  int transfers_ = 0;   // the id of the latest transfer
};

}  // namespace protocol_test

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_
