// A scripted platform::PortableDevice for the protocol tests: records every
// call and answers as configured.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/portable_devices.h"

namespace protocol_test {

struct DeviceCall {
  enum Kind { kCommand, kCommandWithData, kRead, kEnd } kind;
  uint16_t opCode = 0;
  std::vector<uint32_t> params;
  uint32_t size = 0;  // for kRead: the size asked for
};

class FakePortableDevice : public platform::PortableDevice {
 public:
  static constexpr uint32_t kDataSize = 0xFFFFFFFFu;

  // Answers.
  platform::HResult commandResult = 0;
  platform::HResult executeResult = 0;
  platform::HResult readResult = 0;
  platform::HResult endResult = 0;
  uint32_t responseCode = 0x2001;
  std::vector<uint8_t> data;          // the data phase
  uint32_t reportedSize = kDataSize;  // kDataSize: data.size()
  uint32_t readReturns = kDataSize;   // bytes ReadData claims; kDataSize: what it copied

  std::vector<DeviceCall> Calls() {
    base::MutexLock lock(&lock_);
    return calls_;
  }

  platform::HResult GetModel(std::wstring* model) override {
    *model = L"KELVOR QX90";
    return 0;
  }

  platform::HResult ExecuteCommandWithoutDataPhase(uint16_t opCode, const uint32_t* params,
                                                   uint8_t nParams, uint32_t* code) override {
    Record({DeviceCall::kCommand, opCode, std::vector<uint32_t>(params, params + nParams), 0});
    if (commandResult == 0) *code = responseCode;
    return commandResult;
  }

  platform::HResult ExecuteCommandWithDataToRead(uint16_t opCode, const uint32_t* params,
                                                 uint8_t nParams, std::wstring* context,
                                                 uint32_t* totalDataSize) override {
    Record(
        {DeviceCall::kCommandWithData, opCode, std::vector<uint32_t>(params, params + nParams), 0});
    if (executeResult != 0) return executeResult;
    *context = L"cookie";
    readPos_ = 0;
    *totalDataSize = reportedSize == kDataSize ? static_cast<uint32_t>(data.size()) : reportedSize;
    return 0;
  }

  platform::HResult ReadData(const std::wstring& context, uint8_t* buffer, uint32_t size,
                             uint32_t* bytesRead) override {
    Record({DeviceCall::kRead, 0, {}, size});
    if (context != L"cookie") return platform::kE_INVALIDARG;
    if (readResult != 0) return readResult;
    const uint32_t n = std::min<uint32_t>(size, static_cast<uint32_t>(data.size() - readPos_));
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(readPos_), n, buffer);
    readPos_ += n;
    *bytesRead = readReturns == kDataSize ? n : readReturns;
    return 0;
  }

  platform::HResult EndDataTransfer(const std::wstring& context, uint32_t* code) override {
    Record({DeviceCall::kEnd, 0, {}, 0});
    if (context != L"cookie") return platform::kE_INVALIDARG;
    if (endResult == 0) *code = responseCode;
    return endResult;
  }

 private:
  void Record(DeviceCall call) {
    base::MutexLock lock(&lock_);
    calls_.push_back(std::move(call));
  }

  base::Mutex lock_;
  std::vector<DeviceCall> calls_ GUARDED_BY(lock_);
  size_t readPos_ = 0;  // the data phase reads on from here
};

}  // namespace protocol_test

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_FAKE_PORTABLE_DEVICE_FOR_TEST_H_
