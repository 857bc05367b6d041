// The PTP operations sent to the camera: three standard ones and five vendor
// operations. Each wrapper reads the session's device and status record at
// the moment of the call, sends through the transport and judges the result.
// With no device open every wrapper returns 0x80004005 and sends nothing.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_

#include <cstdint>

#include "camera/protocol/mtp_transport.h"

enum EPtpOperationCode : uint32_t {
  PtpGetDeviceInfo = 0x1001,
  PtpGetObjectInfo = 0x1008,
  PtpGetObject = 0x1009,
  SetKelvorVendorMode = 0x9001,
  ReceivedKelvorCreatedObject = 0x9003,
  GetAllCondition = 0x900F,
  InitiateKelvorCapture = 0x9011,
  TerminateKelvorCapture = 0x9012,
};

enum EResponseCode : uint32_t {
  ResponseOK = 0x2001,
};

// First parameter of InitiateKelvorCapture and TerminateKelvorCapture.
enum EReleaseKind : uint32_t {
  ReleaseSingle = 0,
  ReleaseContinuous = 1,
  ReleaseBulb = 2,
};

HResult SendGetDeviceInfo();
HResult SendGetObjectInfo();
HResult SendGetObject();
HResult SendSetKelvorVendorMode(bool blIsStart);
HResult SendReceivedKelvorCreatedObject();
HResult SendGetAllCondition();
HResult SendInitiateKelvorCapture();
HResult SendTerminateKelvorCapture();

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_CAMERA_OPERATIONS_H_
