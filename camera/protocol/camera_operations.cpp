/*
 * Turns the session's status into PTP requests and carries the camera's answers back to the
 * session. Each wrapper fills a five-slot parameter array, passes on only the stated count of
 * slots, and goes through Send or Receive; SendGetObject alone calls the transport itself, because
 * it streams into a sink. The wrappers keep no state of their own, so what one call leaves for the
 * next lives in the session.
 */
#include "camera/protocol/camera_operations.h"

#include <memory>

namespace camera_protocol {

namespace {

platform::ExchangeResult NoDevice() {
  return platform::ExchangeResult{platform::Status::Failed("no device open")};
}

// The session may replace its device between exchanges: hold our own
// reference for the length of one.
platform::ExchangeResult Send(CameraSession& session, uint32_t OpCode, const uint32_t* Params,
                              uint8_t NParams)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock) {
  std::shared_ptr<platform::PortableDevice> device = session.Device();
  // Checked before the transport is called, so device.get() is not null there.
  if (!device) return NoDevice();
  return MtcSendCommandWithoutDataBlock(device.get(), OpCode, Params, NParams);
}

// Like Send, but with a data phase that is handed to pFunc. SendGetAllCondition is the one caller
// that sets its own size limit.
platform::ExchangeResult Receive(CameraSession& session, uint32_t OpCode, const uint32_t* Params,
                                 uint8_t NParams, const MtcDataBlockCallback& pFunc,
                                 uint32_t MaxDataNBytes = kMtcMaxDataBlockBytes)
    EXCLUSIVE_LOCKS_REQUIRED(session.m_CameraExchangeLock) {
  std::shared_ptr<platform::PortableDevice> device = session.Device();
  if (!device) return NoDevice();
  return MtcSendCommandWithReceiveDataBlock(device.get(), OpCode, Params, NParams, pFunc,
                                            MaxDataNBytes);
}

}  // namespace

platform::ExchangeResult SendGetDeviceInfo(CameraSession& session) {
  uint32_t params[5] = {};
  // Capturing the session by reference works because the callback runs inside the exchange, before
  // Receive returns.
  return Receive(session, PtpGetDeviceInfo, params, 0, [&](uint8_t* pData, uint32_t n) {
    session.ReceivedGetDeviceInfoDataBlockCallback(pData, n);
  });
}

platform::ExchangeResult SendGetObjectInfo(CameraSession& session) {
  uint32_t params[5] = {session.CameraStatus().PtpObjectHandleID};
  return Receive(session, PtpGetObjectInfo, params, 1, [&](uint8_t* pData, uint32_t n) {
    session.ReceivedGetObjectInfoDataBlockCallback(pData, n);
  });
}

platform::ExchangeResult SendGetObject(CameraSession& session) {
  uint32_t params[5] = {session.CameraStatus().PtpObjectHandleID};
  // This bypasses Receive, so it has to take its own device reference and make the null check
  // here.
  std::shared_ptr<platform::PortableDevice> device = session.Device();
  if (!device) return NoDevice();
  return MtcSendCommandWithReceiveDataStream(device.get(), PtpGetObject, params, 1,
                                             session.ExpectedGetObjectDataBytes(),
                                             session.GetObjectDataSink());
}

platform::ExchangeResult SendSetKelvorVendorMode(CameraSession& session, bool blIsStart) {
  // Only the third parameter tells start from end: {0xD, 0x13010, 1, 1, 0} starts the mode and
  // {0xD, 0x13010, 0, 1, 0} ends it.
  uint32_t params[5] = {kVendorModeParam1, kVendorModeParam2, blIsStart ? 1u : 0u, 1, 0};
  platform::ExchangeResult result = Send(session, SetKelvorVendorMode, params, 5);
  // Refused counts as failed: the switch either happened or it did not.
  if (result.ok() && result.responseCode != ResponseOK) {
    // Only the status is replaced. The caller can still read the refusing response code, while an
    // exchange that failed by itself keeps its own status, such as a timeout.
    result.status = platform::Status::Failed("vendor mode refused");
  }
  return result;
}

platform::ExchangeResult SendReceivedKelvorCreatedObject(CameraSession& session) {
  uint32_t params[5] = {session.CameraStatus().PtpObjectHandleID};
  return Send(session, ReceivedKelvorCreatedObject, params, 1);
}

platform::ExchangeResult SendGetAllCondition(CameraSession& session) {
  // All five zeros are sent as parameters, unlike in SendGetDeviceInfo, which passes a count of 0.
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return Receive(
      session, GetAllCondition, params, 5,
      [&](uint8_t* pData, uint32_t n) {
        session.ReceivedGetAllConditionDataBlockCallback(pData, n);
      },
      kMaxConditionBlockBytes);
}

platform::ExchangeResult SendInitiateKelvorCapture(CameraSession& session) {
  const KCS_CAMERA_STATUS& status = session.CameraStatus();
  // Taken once before the exchange, so the flag below is judged by the same kind that was sent.
  const EReleaseKind kind = ReleaseKindOf(status);
  uint32_t params[5] = {kind, ReleaseOptionParameter(status), 0, 0};
  platform::ExchangeResult result = Send(session, InitiateKelvorCapture, params, 4);
  // Bulb sets the flag as well as continuous. An accepted single release leaves the flag as it was
  // and does not clear it.
  if (result.ok() && result.responseCode == ResponseOK && kind != ReleaseSingle) {
    session.SetContinuesReleasingNow(true);
  }
  return result;
}

platform::ExchangeResult SendTerminateKelvorCapture(CameraSession& session) {
  uint32_t params[5] = {ReleaseKindOf(session.CameraStatus())};
  platform::ExchangeResult result = Send(session, TerminateKelvorCapture, params, 1);
  // After a refusal or a failed exchange the release may still be running, so the flag stays set.
  if (result.ok() && result.responseCode == ResponseOK) session.SetContinuesReleasingNow(false);
  return result;
}

}  // namespace camera_protocol
