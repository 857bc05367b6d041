/*
 * Runs each operation against a scripted device and compares the recorded requests, the returned
 * result and the session's state. TestSession stands in for the real session, and the fixture
 * exposes its members by reference, so a test scripts the device, sets the status, calls a wrapper
 * and reads both sides afterwards. Every test takes the exchange lock first, because the wrappers
 * require it. Most tests are tables of cases, with SCOPED_TRACE naming the failing row where the
 * rows have names.
 */
#include "camera/protocol/camera_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camera/protocol/fake_portable_device_for_test.h"
#include "camera/session/camera_status.h"

namespace camera_protocol {
namespace {

using platform::StatusCode;
using protocol_test::DeviceCall;
using protocol_test::FakePortableDevice;
constexpr StatusCode kOk = StatusCode::kOk;
constexpr StatusCode kTimedOut = StatusCode::kTimedOut;

// The session as the operations see it: its device, status and release
// flag as plain members; only the condition block is decoded.
struct TestSession : CameraSession {
  std::shared_ptr<platform::PortableDevice> Device() override
      EXCLUSIVE_LOCKS_REQUIRED(m_CameraExchangeLock) {
    return m_pDevice;
  }
  const KCS_CAMERA_STATUS& CameraStatus() override { return m_CameraStatus; }
  void SetContinuesReleasingNow(bool releasing) override { m_IsContinuesReleasingNow = releasing; }
  void ReceivedGetDeviceInfoDataBlockCallback(uint8_t*, uint32_t) override {}
  void ReceivedGetObjectInfoDataBlockCallback(uint8_t*, uint32_t) override {}
  platform::DataSink* GetObjectDataSink() override { return &m_ObjectData; }
  // No test here lets GetObject reach its data phase, so the bound is not put to use.
  uint64_t ExpectedGetObjectDataBytes() override { return 0; }
  // Uses the session's own decoder, so a GetAllCondition test covers the way from raw bytes to
  // status fields.
  void ReceivedGetAllConditionDataBlockCallback(uint8_t* pData, uint32_t DataNBytes) override {
    camera_session::SetCameraStatusBy(pData, DataNBytes, &m_CameraStatus);
  }

  std::shared_ptr<platform::PortableDevice> m_pDevice;
  std::vector<uint8_t> m_ObjectBytes;
  // Built on the vector above, which is declared first and so also outlives the sink.
  platform::VectorSink m_ObjectData{&m_ObjectBytes};
  // Zeroed, which means a single release with the option off unless a test sets the modes.
  KCS_CAMERA_STATUS m_CameraStatus{};
  bool m_IsContinuesReleasingNow = false;
};

class CameraOperationsTest : public ::testing::Test {
 protected:
  // The same fake is held twice: device_ to script and inspect it, m_pDevice as the session's open
  // device.
  void SetUp() override {
    device_ = std::make_shared<FakePortableDevice>();
    m_pDevice = device_;
  }

  // Gives the first call recorded. With none it fails the test and returns an empty DeviceCall, so
  // the caller never indexes an empty vector.
  DeviceCall OnlyCall() {
    auto calls = device_->Calls();
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? DeviceCall{} : calls[0];
  }

  std::shared_ptr<FakePortableDevice> device_;
  TestSession session_;
  // These references alias members of session_, which must stay declared above them to be
  // constructed first.
  std::shared_ptr<platform::PortableDevice>& m_pDevice = session_.m_pDevice;
  KCS_CAMERA_STATUS& m_CameraStatus = session_.m_CameraStatus;
  bool& m_IsContinuesReleasingNow = session_.m_IsContinuesReleasingNow;
};

using Wrapper = platform::ExchangeResult (*)(CameraSession&);
// Binds the bool so that the vendor mode switch fits the Wrapper signature used in the tables.
platform::ExchangeResult StartVendorMode(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock) {
  return SendSetKelvorVendorMode(session, true);
}
platform::ExchangeResult EndVendorMode(CameraSession& session)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock) {
  return SendSetKelvorVendorMode(session, false);
}

TEST_F(CameraOperationsTest, NoDeviceOpenFailsAndSendsNothing) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  // Closes only the session's device. device_ keeps the fake alive, so its call list can still be
  // checked at the end.
  m_pDevice.reset();
  for (Wrapper send : {SendGetDeviceInfo, SendGetObjectInfo, SendGetObject, StartVendorMode,
                       SendReceivedKelvorCreatedObject, SendGetAllCondition,
                       SendInitiateKelvorCapture, SendTerminateKelvorCapture}) {
    EXPECT_EQ((send(session_)).status.code(), platform::StatusCode::kFailed);
  }
  EXPECT_TRUE(device_->Calls().empty());
}

TEST_F(CameraOperationsTest, EachOperationSendsItsCodeAndParameters) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  const uint32_t handle = 0x0000ABCD;
  struct Case {
    const char* name;
    Wrapper send;
    uint16_t opCode;
    std::vector<uint32_t> params;
    // Selects the expected kind of call as well as the expected status, since the two kinds of
    // exchange are scripted by different fields of the fake.
    bool withData;
  } cases[] = {
      {"GetDeviceInfo", SendGetDeviceInfo, 0x1001, {}, true},
      {"GetObjectInfo", SendGetObjectInfo, 0x1008, {handle}, true},
      {"GetObject", SendGetObject, 0x1009, {handle}, true},
      {"vendor mode on", StartVendorMode, 0x9001, {0xD, 0x13010, 1, 1, 0}, false},
      {"vendor mode off", EndVendorMode, 0x9001, {0xD, 0x13010, 0, 1, 0}, false},
      {"ReceivedCreatedObject", SendReceivedKelvorCreatedObject, 0x9003, {handle}, false},
      {"GetAllCondition", SendGetAllCondition, 0x900F, {0, 0, 0, 0, 0}, true},
      {"Initiate, single", SendInitiateKelvorCapture, 0x9011, {0, 2, 0, 0}, false},
      {"Terminate, single", SendTerminateKelvorCapture, 0x9012, {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that its call list holds nothing from the case before.
    device_ = std::make_shared<FakePortableDevice>();
    // The data phase is refused so that the session's callbacks (files,
    // discovery records) stay out of this test; the request is what counts.
    device_->executeResult = platform::Status::TimedOut();
    m_pDevice = device_;
    m_CameraStatus.PtpObjectHandleID = handle;
    // Only the calls with a data phase look at executeResult and time out. Plain commands answer
    // from commandResult, which is left at its default.
    EXPECT_EQ(c.send(session_).status.code(), c.withData ? kTimedOut : kOk);
    DeviceCall call = OnlyCall();
    EXPECT_EQ(call.kind, c.withData ? DeviceCall::kCommandWithData : DeviceCall::kCommand);
    EXPECT_EQ(call.opCode, c.opCode);
    // The fake copies just the counted parameters, so this checks the count too: GetDeviceInfo
    // must send none although its array has five slots.
    EXPECT_EQ(call.params, c.params);
  }
}

TEST_F(CameraOperationsTest, ReleaseKindAndSecondParameterFollowTheStatus) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  struct Case {
    const char* name;
    uint32_t drive, exposure, releaseOption;
    // kind is 1 for continuous, 2 for bulb and 0 for single. second is 2 when the release option
    // is 0 and 3 for any other value, so option 7 gives 3.
    uint32_t kind, second;
  } cases[] = {
      {"continuous drive wins over bulb exposure", 5, 9, 0, 1, 2},
      {"continuous drive 4", 4, 1, 0, 1, 2},
      {"continuous drive 6, option on", 6, 1, 1, 1, 3},
      {"bulb exposure 12", 0, 12, 0, 2, 2},
      {"bulb exposure 9, option 7", 0, 9, 7, 2, 3},
      {"single", 3, 1, 0, 0, 2},
      {"single, option 7", 3, 1, 7, 0, 3},
      {"neither drive 7 nor exposure 10 counts", 7, 10, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_ = std::make_shared<FakePortableDevice>();
    m_pDevice = device_;
    m_CameraStatus.DriveMode = c.drive;
    m_CameraStatus.ExposureMode = c.exposure;
    m_CameraStatus.ReleaseOption = c.releaseOption;
    // Both calls read the same status, so the initiate and the terminate must carry the same kind.
    ASSERT_TRUE(SendInitiateKelvorCapture(session_).ok());
    ASSERT_TRUE(SendTerminateKelvorCapture(session_).ok());
    auto calls = device_->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].params, (std::vector<uint32_t>{c.kind, c.second, 0, 0}));
    // The terminate sends the kind alone, without the option parameter.
    EXPECT_EQ(calls[1].params, std::vector<uint32_t>{c.kind});
  }
}

TEST_F(CameraOperationsTest, VendorModeSucceedsOnlyWhenAnsweredOk) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  struct Case {
    StatusCode exchange;
    uint16_t response;
    StatusCode expected;
  } cases[] = {
      {kOk, 0x2001, kOk},
      {kOk, 0x2002, StatusCode::kFailed},
      {kTimedOut, 0x2001, kTimedOut},  // the earlier OK does not count
  };
  for (const Case& c : cases) {
    // An earlier exchange was answered OK.
    device_->commandResult = platform::Status::Ok();
    // Each case starts with an accepted exchange, so a response code left over from it would show
    // up as a false success in the timed-out case.
    device_->responseCode = 0x2001;
    ASSERT_TRUE(SendReceivedKelvorCreatedObject(session_).ok());
    device_->commandResult = platform::Status(c.exchange);
    // In the refused case the exchange itself succeeds, and 0x2002 alone must turn the status into
    // kFailed.
    device_->responseCode = c.response;
    EXPECT_EQ(SendSetKelvorVendorMode(session_, true).status.code(), c.expected);
  }
}

TEST_F(CameraOperationsTest, ContinuousReleaseFlag) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  struct Case {
    const char* name;
    bool terminate;
    uint32_t drive;  // 5: continuous, 0: single (exposure stays 1)
    StatusCode exchange;
    uint16_t response;
    // The rows that leave the flag start from the value a wrong write would change: false for
    // initiate, true for terminate.
    bool before, after;
  } cases[] = {
      {"continuous OK sets", false, 5, kOk, 0x2001, false, true},
      {"single OK leaves", false, 0, kOk, 0x2001, false, false},
      {"continuous not OK leaves", false, 5, kOk, 0x2019, false, false},
      {"continuous failed leaves", false, 5, kTimedOut, 0x2001, false, false},
      {"terminate OK clears", true, 5, kOk, 0x2001, true, false},
      {"terminate not OK leaves", true, 5, kOk, 0x2002, true, true},
      {"terminate failed leaves", true, 5, StatusCode::kGone, 0x2001, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_CameraStatus.DriveMode = c.drive;
    m_CameraStatus.ExposureMode = 1;
    m_IsContinuesReleasingNow = c.before;
    device_->commandResult = platform::Status(c.exchange);
    device_->responseCode = c.response;
    const platform::ExchangeResult result =
        c.terminate ? SendTerminateKelvorCapture(session_) : SendInitiateKelvorCapture(session_);
    EXPECT_EQ(result.status.code(), c.exchange);
    // The response comes back with the call, for the session to judge.
    EXPECT_EQ(result.responseCode, c.exchange == kOk ? c.response : 0);
    EXPECT_EQ(m_IsContinuesReleasingNow, c.after);
  }
}

TEST_F(CameraOperationsTest, DataOperationsReturnTheExchangeResultWhateverTheResponse) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  // Unlike the vendor mode switch, a data operation does not turn a refusal into a failure: the
  // status stays ok and the caller has to look at responseCode.
  device_->responseCode = 0x2002;
  device_->data = std::vector<uint8_t>(496, 0);
  const platform::ExchangeResult poll = SendGetAllCondition(session_);
  EXPECT_TRUE(poll.ok());
  EXPECT_EQ(poll.responseCode, 0x2002);
  // Now the request itself fails, before a transfer exists, and that status must come back
  // unchanged from both the block and the stream path.
  device_->executeResult = platform::Status::Protocol();
  EXPECT_EQ((SendGetAllCondition(session_)).status.code(), platform::StatusCode::kProtocol);
  EXPECT_EQ((SendGetObject(session_)).status.code(), platform::StatusCode::kProtocol);
}

TEST_F(CameraOperationsTest, GetAllConditionDecodesIntoTheStatus) {
  base::MutexLock exchange(&session_.m_CameraExchangeLock);
  device_->data = std::vector<uint8_t>(496, 0);
  device_->data[32] = 1;     // created object
  device_->data[36] = 0x42;  // handle
  // The word at 312 is little-endian: 0x90 + 0x01 * 256 = 400.
  device_->data[312] = 0x90;
  device_->data[313] = 0x01;  // ISO 400
  ASSERT_TRUE(SendGetAllCondition(session_).ok());
  EXPECT_TRUE(m_CameraStatus.IsObjectCreated);
  EXPECT_EQ(m_CameraStatus.PtpObjectHandleID, 0x42u);
  EXPECT_EQ(m_CameraStatus.IsoSpeed, 400u);
  // The rest of the block is zero, and white balance code 0 stands for AWB.
  EXPECT_STREQ(m_CameraStatus.WhiteBalance, "AWB");
}

}  // namespace
}  // namespace camera_protocol
