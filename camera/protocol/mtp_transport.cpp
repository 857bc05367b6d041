// Each exchange maps onto the portable-device commands: without a data
// phase one command; with one the command, one read of the whole announced
// size straight into the work buffer, and the end of the transfer.
#include "camera/protocol/mtp_transport.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace {

constexpr uint8_t kMaxParams = 5;
constexpr uint32_t kMaxOpCode = 0xFFFF;

uint8_t* DefaultAllocate(uint32_t NBytes) {
  return new (std::nothrow) uint8_t[NBytes > 0 ? NBytes : 1];
}
void DefaultRelease(uint8_t* pBuffer) { delete[] pBuffer; }

// Serialises whole exchanges, callbacks included; the pipe thread and the
// camera watch thread both send.
std::mutex m_ExchangeLock;
// Guarded by m_ExchangeLock.
MtcWorkBufferAllocateFunc m_pAllocate = DefaultAllocate;
MtcWorkBufferReleaseFunc m_pRelease = DefaultRelease;
// Read apart from exchanges, also from inside a callback.
std::atomic<uint32_t> m_ResponseCode{0};

HResult CheckArguments(platform::PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params,
                       uint8_t NParams) {
  if (pDevice == nullptr) return platform::kE_FAIL;
  if (OpCode > kMaxOpCode || NParams > kMaxParams || (NParams > 0 && Params == nullptr)) {
    return platform::kE_INVALIDARG;
  }
  return platform::kS_OK;
}

}  // namespace

HResult MtcSendCommandWithoutDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                       const uint32_t* Params, uint8_t NParams) {
  if (HResult hr = CheckArguments(pDevice, OpCode, Params, NParams); hr != platform::kS_OK) {
    return hr;
  }
  std::lock_guard<std::mutex> lock(m_ExchangeLock);
  uint32_t responseCode = 0;
  HResult hr = pDevice->ExecuteCommandWithoutDataPhase(static_cast<uint16_t>(OpCode), Params,
                                                       NParams, &responseCode);
  if (hr != platform::kS_OK) return hr;
  m_ResponseCode = responseCode;
  return platform::kS_OK;
}

HResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           MtcDataBlockCallback pFunc) {
  if (HResult hr = CheckArguments(pDevice, OpCode, Params, NParams); hr != platform::kS_OK) {
    return hr;
  }
  std::lock_guard<std::mutex> lock(m_ExchangeLock);
  std::wstring context;
  uint32_t reportedDataSize = 0;
  HResult hr = pDevice->ExecuteCommandWithDataToRead(static_cast<uint16_t>(OpCode), Params, NParams,
                                                     &context, &reportedDataSize);
  if (hr != platform::kS_OK) return hr;

  uint8_t* pWorkBuffer = m_pAllocate(reportedDataSize);
  if (pWorkBuffer == nullptr) return platform::kE_OUTOFMEMORY;
  uint32_t receivedDataNBytes = 0;
  hr = pDevice->ReadData(context, pWorkBuffer, reportedDataSize, &receivedDataNBytes);
  if (receivedDataNBytes > reportedDataSize) receivedDataNBytes = reportedDataSize;
  uint32_t responseCode = 0;
  if (hr == platform::kS_OK) hr = pDevice->EndDataTransfer(context, &responseCode);
  if (hr == platform::kS_OK) {
    m_ResponseCode = responseCode;
    if (pFunc != nullptr) pFunc(pWorkBuffer, receivedDataNBytes);
  }
  m_pRelease(pWorkBuffer);
  return hr;
}

uint32_t MtcQueryResponseCode() { return m_ResponseCode; }

void MtcSetWorkBufferAllocatorForTesting(MtcWorkBufferAllocateFunc allocate,
                                         MtcWorkBufferReleaseFunc release) {
  std::lock_guard<std::mutex> lock(m_ExchangeLock);
  m_pAllocate = allocate != nullptr ? allocate : DefaultAllocate;
  m_pRelease = release != nullptr ? release : DefaultRelease;
}

void MtcResetForTesting() {
  MtcSetWorkBufferAllocatorForTesting(nullptr, nullptr);
  m_ResponseCode = 0;
}
