// The transport of one PTP operation (a code and up to five parameters) to
// the opened camera, with or without a data-in phase. One exchange at a time
// on a device: an exchange, its data-block callback included, holds the
// device's exchange lock, whichever thread calls. Each exchange returns its
// status and the response code it read; the transport never retries, never
// judges the response code and keeps nothing between exchanges.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_

#include <cstdint>
#include <functional>

#include "platform/portable_devices.h"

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

// Where the work buffer of a data phase comes from (a null allocation is
// out of memory) and where it goes back; a test passes its own.
struct MtcWorkBufferAllocator {
  uint8_t* (*allocate)(uint32_t NBytes);
  void (*release)(uint8_t* pBuffer);
};

// A null device fails (kFailed) and sends nothing; an operation code over
// 16 bits or more than five parameters is kInvalidArgument.
platform::ExchangeResult MtcSendCommandWithoutDataBlock(platform::PortableDevice* pDevice,
                                                        uint32_t OpCode, const uint32_t* Params,
                                                        uint8_t NParams);
// A data phase announced longer than MaxDataNBytes is ended unread and the
// exchange fails with kProtocol; the block grows with the bytes received.
// A null allocator is the C++ heap.
platform::ExchangeResult MtcSendCommandWithReceiveDataBlock(
    platform::PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
    const MtcDataBlockCallback& pFunc, uint32_t MaxDataNBytes = kMtcMaxDataBlockBytes,
    const MtcWorkBufferAllocator* allocator = nullptr);
// The data phase goes to pFunc piece by piece as it arrives, in memory that
// does not grow with its size. Announced longer than MaxDataNBytes: ended
// unread, kProtocol. A data phase that ends before the length its container
// announced is no whole object: kProtocol once the response is in. A refused
// piece: the rest is read away and the exchange fails with kFailed once the
// response is in.
platform::ExchangeResult MtcSendCommandWithReceiveDataStream(
    platform::PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
    uint64_t MaxDataNBytes, const MtcDataChunkCallback& pFunc,
    const MtcWorkBufferAllocator* allocator = nullptr);
// The same into a sink, which may borrow the device's own buffers instead
// of copying them (platform::DataSink::Lend); a short data phase is
// kProtocol as above.
platform::ExchangeResult MtcSendCommandWithReceiveDataStream(
    platform::PortableDevice* pDevice, uint32_t OpCode, const uint32_t* Params, uint8_t NParams,
    uint64_t MaxDataNBytes, platform::DataSink* pSink,
    const MtcWorkBufferAllocator* allocator = nullptr);

}  // namespace camera_protocol

// The transport is the protocol layer's public face, callable as before.
using camera_protocol::kMtcMaxDataBlockBytes;
using camera_protocol::kMtcWorkBufferBytes;
using camera_protocol::MtcDataBlockCallback;
using camera_protocol::MtcDataChunkCallback;
using camera_protocol::MtcSendCommandWithoutDataBlock;
using camera_protocol::MtcSendCommandWithReceiveDataBlock;
using camera_protocol::MtcSendCommandWithReceiveDataStream;
using camera_protocol::MtcWorkBufferAllocator;

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
