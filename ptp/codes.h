// The still-image protocol's codes (ISO 15740) that this system sends,
// judges or frames: operations, responses, events, object formats and USB
// container types. The camera's vendor operations live with the rest of its
// vendor knowledge in camera/protocol/kelvor_vendor.h.
#ifndef TETHER_KELVOR_PTP_CODES_H_
#define TETHER_KELVOR_PTP_CODES_H_

#include <cstddef>
#include <cstdint>

namespace ptp {

enum OperationCode : uint16_t {
  kOpGetDeviceInfo = 0x1001,
  kOpOpenSession = 0x1002,
  kOpCloseSession = 0x1003,
  kOpGetObjectInfo = 0x1008,
  kOpGetObject = 0x1009,
};

enum ResponseCode : uint16_t {
  kRespOk = 0x2001,
  kRespGeneralError = 0x2002,
  kRespSessionNotOpen = 0x2003,
  kRespInvalidStorageId = 0x2008,
  kRespInvalidObjectHandle = 0x2009,
  kRespStoreNotAvailable = 0x2013,
  kRespDeviceBusy = 0x2019,
  kRespSessionAlreadyOpen = 0x201E,
};

enum EventCode : uint16_t {
  // Also the code of the USB class's Cancel Request.
  kEventCancelTransaction = 0x4001,
};

enum ObjectFormatCode : uint16_t {
  kFormatUndefined = 0x3000,
  kFormatExifJpeg = 0x3801,
  kFormatJfif = 0x3808,
  kFormatTiff = 0x380D,
};

// The USB transport's containers: a 12-byte header (length of the whole
// container, type, code, transaction id), then parameters or data.
enum ContainerType : uint16_t {
  kContainerCommand = 1,
  kContainerData = 2,
  kContainerResponse = 3,
  kContainerEvent = 4,
};
constexpr size_t kContainerHeaderSize = 12;

}  // namespace ptp

#endif  // TETHER_KELVOR_PTP_CODES_H_
