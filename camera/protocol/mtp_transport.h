// The transport of one PTP operation (a code and up to five parameters) to
// the opened camera, with or without a data-in phase. One exchange at a time:
// an exchange, its data-block callback included, completes before the next
// starts, whichever thread calls. It never retries and never judges the
// response code; callers read it with MtcQueryResponseCode.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_

#include <cstdint>

#include "platform/portable_devices.h"

using platform::HResult;

enum EDataBlockType : int32_t {
  DataBlockNone = 0,    // no data phase
  DataBlockToRead = 1,  // data to read
};

// Receives the whole data phase; the block is valid only during the call.
// REQUIRES: the callback starts no exchange of its own.
typedef void (*MtcDataBlockCallback)(uint8_t* pData, uint32_t DataNBytes);

HResult MtcSendCommandWithoutDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                       const uint32_t* Params, uint8_t NParams);
HResult MtcSendCommandWithReceiveDataBlock(platform::PortableDevice* pDevice, uint32_t OpCode,
                                           const uint32_t* Params, uint8_t NParams,
                                           MtcDataBlockCallback pFunc);
// Response code of the latest exchange that got as far as reading one.
uint32_t MtcQueryResponseCode();

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_MTP_TRANSPORT_H_
