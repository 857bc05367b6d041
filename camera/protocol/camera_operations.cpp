#include "camera/protocol/camera_operations.h"

#include <memory>

#include "camera/session/session_state.h"

namespace {

constexpr uint32_t kVendorModeParam1 = 0x0000000D;
constexpr uint32_t kVendorModeParam2 = 0x00013010;
constexpr uint32_t kReleaseParamOptionOff = 2;
constexpr uint32_t kReleaseParamOptionOn = 3;

EReleaseKind ReleaseKindOf(const KCS_CAMERA_STATUS& status) {
  if (status.DriveMode == 4 || status.DriveMode == 5 || status.DriveMode == 6) {
    return ReleaseContinuous;
  }
  if (status.ExposureMode == 9 || status.ExposureMode == 12) return ReleaseBulb;
  return ReleaseSingle;
}

// The session may replace its device between exchanges: hold our own
// reference for the length of one.
HResult Send(uint32_t OpCode, const uint32_t* Params, uint8_t NParams) {
  std::shared_ptr<platform::PortableDevice> device = m_pDevice;
  if (!device) return platform::kE_FAIL;
  return MtcSendCommandWithoutDataBlock(device.get(), OpCode, Params, NParams);
}

HResult Receive(uint32_t OpCode, const uint32_t* Params, uint8_t NParams, MtcDataBlockCallback pFunc,
                uint32_t MaxDataNBytes = kMtcMaxDataBlockBytes) {
  std::shared_ptr<platform::PortableDevice> device = m_pDevice;
  if (!device) return platform::kE_FAIL;
  return MtcSendCommandWithReceiveDataBlock(device.get(), OpCode, Params, NParams, pFunc,
                                            MaxDataNBytes);
}

}  // namespace

HResult SendGetDeviceInfo() {
  uint32_t params[5] = {};
  return Receive(PtpGetDeviceInfo, params, 0, ReceivedGetDeviceInfoDataBlockCallback);
}

HResult SendGetObjectInfo() {
  uint32_t params[5] = {m_CameraStatus.PtpObjectHandleID};
  return Receive(PtpGetObjectInfo, params, 1, ReceivedGetObjectInfoDataBlockCallback);
}

HResult SendGetObject() {
  uint32_t params[5] = {m_CameraStatus.PtpObjectHandleID};
  std::shared_ptr<platform::PortableDevice> device = m_pDevice;
  if (!device) return platform::kE_FAIL;
  return MtcSendCommandWithReceiveDataStream(device.get(), PtpGetObject, params, 1,
                                             ExpectedGetObjectDataBytes(),
                                             ReceivedGetObjectDataChunkCallback);
}

HResult SendSetKelvorVendorMode(bool blIsStart) {
  uint32_t params[5] = {kVendorModeParam1, kVendorModeParam2, blIsStart ? 1u : 0u, 1, 0};
  HResult hr = Send(SetKelvorVendorMode, params, 5);
  if (hr != platform::kS_OK || MtcQueryResponseCode() != ResponseOK) return platform::kE_FAIL;
  return platform::kS_OK;
}

HResult SendReceivedKelvorCreatedObject() {
  uint32_t params[5] = {m_CameraStatus.PtpObjectHandleID};
  return Send(ReceivedKelvorCreatedObject, params, 1);
}

HResult SendGetAllCondition() {
  uint32_t params[5] = {0, 0, 0, 0, 0};
  return Receive(GetAllCondition, params, 5, ReceivedGetAllConditionDataBlockCallback,
                 kMaxConditionBlockBytes);
}

HResult SendInitiateKelvorCapture() {
  const EReleaseKind kind = ReleaseKindOf(m_CameraStatus);
  const uint32_t second =
      m_CameraStatus.ReleaseOption == 0 ? kReleaseParamOptionOff : kReleaseParamOptionOn;
  uint32_t params[5] = {kind, second, 0, 0};
  HResult hr = Send(InitiateKelvorCapture, params, 4);
  if (hr == platform::kS_OK && MtcQueryResponseCode() == ResponseOK && kind != ReleaseSingle) {
    m_IsContinuesReleasingNow = true;
  }
  return hr;
}

HResult SendTerminateKelvorCapture() {
  uint32_t params[5] = {ReleaseKindOf(m_CameraStatus)};
  HResult hr = Send(TerminateKelvorCapture, params, 1);
  if (hr == platform::kS_OK && MtcQueryResponseCode() == ResponseOK) {
    m_IsContinuesReleasingNow = false;
  }
  return hr;
}
