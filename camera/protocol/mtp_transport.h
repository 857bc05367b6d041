// The transport of one PTP operation (a code and up to five parameters) to
// the opened camera, with or without a data-in phase. One exchange at a time:
// an exchange, its data-block callback included, completes before the next
// starts, whichever thread calls. It never retries and never judges the
// response code; callers read it with MtcQueryResponseCode.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_

#include <cstdint>
#include <functional>

#include "platform/portable_devices.h"

using platform::HResult;

namespace camera_protocol {

enum EDataBlockType : int32_t {
  DataBlockNone = 0,    // no data phase
  DataBlockToRead = 1,  // data to read
};

// Receives the whole data phase; the block is valid only during the call.
// A callable, so that a camera operation can hand the block to its session.
// REQUIRES: the callback starts no exchange of its own.
using MtcDataBlockCallback = std::function<void(uint8_t* pData, uint32_t DataNBytes)>;
// Receives one piece of a streamed data phase, valid only during the call;
// false refuses the rest, which is then read and dropped.
// REQUIRES: the callback starts no exchange of its own.
using MtcDataChunkCallback = std::function<bool(const uint8_t* pData, uint32_t DataNBytes)>;

// The largest data phase read whole into memory (a dataset). The camera's
// announcement never decides the memory taken: a longer one fails.
constexpr uint32_t kMtcMaxDataBlockBytes = 1u << 20;
// Pieces of a data phase read by a device that has no streaming of its own.
constexpr uint32_t kMtcWorkBufferBytes = 256u << 10;

HResult MtcSendCommandWithoutDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                       const uint32_t* Params, uint8_t NParams);
// A data phase announced longer than MaxDataNBytes is ended unread and the
// exchange fails with kE_PROTOCOL; the block grows with the bytes received.
HResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           const MtcDataBlockCallback& pFunc,
                                           uint32_t MaxDataNBytes = kMtcMaxDataBlockBytes);
// The data phase goes to pFunc piece by piece as it arrives, in memory that
// does not grow with its size. Announced longer than MaxDataNBytes: ended
// unread, kE_PROTOCOL. A data phase that ends before the length its
// container announced is no whole object: kE_PROTOCOL once the response is
// in. A refused piece: the rest is read away and the exchange fails with
// kE_FAIL once the response is in.
HResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice, uint32_t OpCode,
                                            const uint32_t* Params, uint8_t NParams,
                                            uint64_t MaxDataNBytes,
                                            const MtcDataChunkCallback& pFunc);
// The same into a sink, which may borrow the device's own buffers instead
// of copying them (platform::DataSink::Lend); a short data phase is
// kE_PROTOCOL as above.
HResult MtcSendCommandWithReceiveDataStream(platform::PortableDevice* pDevice, uint32_t OpCode,
                                            const uint32_t* Params, uint8_t NParams,
                                            uint64_t MaxDataNBytes, platform::DataSink* pSink);
// Response code of the latest exchange that got as far as reading one.
uint32_t MtcQueryResponseCode();

// Test hooks. The work buffer of a data phase comes from allocate (null
// means out of memory) and goes back to release; nulls restore the default.
typedef uint8_t* (*MtcWorkBufferAllocateFunc)(uint32_t NBytes);
typedef void (*MtcWorkBufferReleaseFunc)(uint8_t* pBuffer);
void MtcSetWorkBufferAllocatorForTesting(MtcWorkBufferAllocateFunc allocate,
                                         MtcWorkBufferReleaseFunc release);
// The transport's state constructed afresh: response code 0, default
// allocator. Only while nothing sends.
void MtcResetForTesting();

}  // namespace camera_protocol

// The transport is the protocol layer's public face, callable as before.
using camera_protocol::kMtcMaxDataBlockBytes;
using camera_protocol::kMtcWorkBufferBytes;
using camera_protocol::MtcDataBlockCallback;
using camera_protocol::MtcDataChunkCallback;
using camera_protocol::MtcQueryResponseCode;
using camera_protocol::MtcResetForTesting;
using camera_protocol::MtcSendCommandWithoutDataBlock;
using camera_protocol::MtcSendCommandWithReceiveDataBlock;
using camera_protocol::MtcSendCommandWithReceiveDataStream;
using camera_protocol::MtcSetWorkBufferAllocatorForTesting;
using camera_protocol::MtcWorkBufferAllocateFunc;
using camera_protocol::MtcWorkBufferReleaseFunc;

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
