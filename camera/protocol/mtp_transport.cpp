// Each exchange maps onto the portable-device commands: without a data
// phase one command; with one the command, the reads of the data phase into
// a sink, and the end of the transfer. A dataset's sink is a block that grows
// with what arrived; an object's hands each piece on as it comes.
#include "camera/protocol/mtp_transport.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace camera_protocol {

namespace {

constexpr uint8_t kMaxParams = 5;
constexpr uint32_t kMaxOpCode = 0xFFFF;

uint8_t* DefaultAllocate(uint32_t NBytes) {
  return new (std::nothrow) uint8_t[NBytes > 0 ? NBytes : 1];
}
void DefaultRelease(uint8_t* pBuffer) { delete[] pBuffer; }

struct MtpTransportState {
  // Serialises whole exchanges, callbacks included; the pipe thread and the
  // camera watch thread both send.
  base::Mutex m_ExchangeLock;
  MtcWorkBufferAllocateFunc m_pAllocate GUARDED_BY(m_ExchangeLock) = DefaultAllocate;
  MtcWorkBufferReleaseFunc m_pRelease GUARDED_BY(m_ExchangeLock) = DefaultRelease;
  // Read apart from exchanges, also from inside a callback.
  std::atomic<uint32_t> m_ResponseCode{0};
};

// Never destroyed: the process ends with threads still running. A test's
// fresh state replaces it while nothing sends.
std::atomic<MtpTransportState*> g_pState{new MtpTransportState()};

MtpTransportState& State() { return *g_pState.load(); }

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
  MtpTransportState& state = State();
  base::MutexLock lock(&state.m_ExchangeLock);
  uint32_t responseCode = 0;
  HResult hr = pDevice->ExecuteCommandWithoutDataPhase(static_cast<uint16_t>(OpCode), Params,
                                                       NParams, &responseCode);
  if (hr != platform::kS_OK) return hr;
  state.m_ResponseCode = responseCode;
  return platform::kS_OK;
}

namespace {

class ChunkSink : public platform::DataSink {
 public:
  explicit ChunkSink(const MtcDataChunkCallback& callback) : callback_(callback) {}
  void Take(const uint8_t* data, size_t n) override {
    if (!refused && callback_ != nullptr) refused = !callback_(data, static_cast<uint32_t>(n));
  }
  bool refused = false;

 private:
  const MtcDataChunkCallback& callback_;
};

// The data-in exchange up to its response; pOnComplete runs with the work
// buffer still held, on success only, and learns whether the data phase
// held all the bytes its container announced.
template <typename OnComplete>
HResult ReceiveIntoSink(MtpTransportState& state, platform::PortableDevice* pDevice,
                        uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
                        uint64_t MaxDataNBytes, platform::DataSink* pSink, OnComplete pOnComplete)
    EXCLUSIVE_LOCKS_REQUIRED(state.m_ExchangeLock) {
  std::wstring context;
  uint32_t reportedDataSize = 0;
  HResult hr = pDevice->ExecuteCommandWithDataToRead(static_cast<uint16_t>(OpCode), Params, NParams,
                                                     &context, &reportedDataSize);
  if (hr != platform::kS_OK) return hr;
  uint32_t responseCode = 0;
  if (reportedDataSize > MaxDataNBytes) {
    pDevice->EndDataTransfer(context, &responseCode);
    return platform::kE_PROTOCOL;
  }
  const uint32_t workBytes =
      reportedDataSize < kMtcWorkBufferBytes ? reportedDataSize : kMtcWorkBufferBytes;
  uint8_t* pWorkBuffer = state.m_pAllocate(workBytes);
  if (pWorkBuffer == nullptr) return platform::kE_OUTOFMEMORY;
  uint64_t received = 0;
  hr = pDevice->ReadDataToSink(context, reportedDataSize, pWorkBuffer,
                               workBytes > 0 ? workBytes : 1, pSink, &received);
  if (hr == platform::kS_OK) hr = pDevice->EndDataTransfer(context, &responseCode);
  if (hr == platform::kS_OK) {
    state.m_ResponseCode = responseCode;
    pOnComplete(pWorkBuffer, received == reportedDataSize);
  }
  state.m_pRelease(pWorkBuffer);
  return hr;
}

}  // namespace

HResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           const MtcDataBlockCallback& pFunc,
                                           uint32_t MaxDataNBytes) {
  if (HResult hr = CheckArguments(pDevice, OpCode, Params, NParams); hr != platform::kS_OK) {
    return hr;
  }
  MtpTransportState& state = State();
  base::MutexLock lock(&state.m_ExchangeLock);
  std::vector<uint8_t> block;
  platform::VectorSink sink(&block);
  return ReceiveIntoSink(state, pDevice, OpCode, Params, NParams, MaxDataNBytes, &sink,
                         [&](uint8_t* pWorkBuffer, bool) {
                           if (pFunc == nullptr) return;
                           uint8_t* pData = block.empty() ? pWorkBuffer : block.data();
                           pFunc(pData, static_cast<uint32_t>(block.size()));
                         });
}

HResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice, uint32_t OpCode,
                                            const uint32_t* Params, uint8_t NParams,
                                            uint64_t MaxDataNBytes,
                                            const MtcDataChunkCallback& pFunc) {
  if (HResult hr = CheckArguments(pDevice, OpCode, Params, NParams); hr != platform::kS_OK) {
    return hr;
  }
  MtpTransportState& state = State();
  base::MutexLock lock(&state.m_ExchangeLock);
  ChunkSink sink(pFunc);
  bool whole = false;
  HResult hr = ReceiveIntoSink(state, pDevice, OpCode, Params, NParams, MaxDataNBytes, &sink,
                               [&whole](uint8_t*, bool allArrived) { whole = allArrived; });
  if (hr != platform::kS_OK) return hr;
  if (sink.refused) return platform::kE_FAIL;
  return whole ? platform::kS_OK : platform::kE_PROTOCOL;
}

HResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice, uint32_t OpCode,
                                            const uint32_t* Params, uint8_t NParams,
                                            uint64_t MaxDataNBytes, platform::DataSink* pSink) {
  if (HResult hr = CheckArguments(pDevice, OpCode, Params, NParams); hr != platform::kS_OK) {
    return hr;
  }
  if (pSink == nullptr) return platform::kE_INVALIDARG;
  MtpTransportState& state = State();
  base::MutexLock lock(&state.m_ExchangeLock);
  bool whole = false;
  HResult hr = ReceiveIntoSink(state, pDevice, OpCode, Params, NParams, MaxDataNBytes, pSink,
                               [&whole](uint8_t*, bool allArrived) { whole = allArrived; });
  if (hr != platform::kS_OK) return hr;
  return whole ? platform::kS_OK : platform::kE_PROTOCOL;
}

uint32_t MtcQueryResponseCode() { return State().m_ResponseCode; }

void MtcSetWorkBufferAllocatorForTesting(MtcWorkBufferAllocateFunc allocate,
                                         MtcWorkBufferReleaseFunc release) {
  MtpTransportState& state = State();
  base::MutexLock lock(&state.m_ExchangeLock);
  state.m_pAllocate = allocate != nullptr ? allocate : DefaultAllocate;
  state.m_pRelease = release != nullptr ? release : DefaultRelease;
}

void MtcResetForTesting() { delete g_pState.exchange(new MtpTransportState()); }

}  // namespace camera_protocol
