// Placeholder until the operation set lands.
#include "camera/protocol/camera_operations.h"

HResult SendGetDeviceInfo() { return platform::kE_FAIL; }
HResult SendGetObjectInfo() { return platform::kE_FAIL; }
HResult SendGetObject() { return platform::kE_FAIL; }
HResult SendSetKelvorVendorMode(bool) { return platform::kE_FAIL; }
HResult SendReceivedKelvorCreatedObject() { return platform::kE_FAIL; }
HResult SendGetAllCondition() { return platform::kE_FAIL; }
HResult SendInitiateKelvorCapture() { return platform::kE_FAIL; }
HResult SendTerminateKelvorCapture() { return platform::kE_FAIL; }
