// The records that the camera session hands out and the camera operations
// read and fill: the decoded status, a found camera, a captured object's
// information. Plain data, copied whole.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_KCS_RECORDS_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_KCS_RECORDS_H_

#include <cstdint>

namespace camera_protocol {

// The decoded condition block of the camera.
struct KCS_CAMERA_STATUS {
  bool IsObjectCreated;
  uint32_t PtpObjectHandleID;
  uint32_t ShutterSpeedNumerator;
  uint32_t ShutterSpeedDenominator;
  uint32_t Aperture;  // F-number times 10
  uint32_t IsoSpeed;
  char WhiteBalance[32];
  bool IsSaveRawAndJpegMode;
  uint32_t ExposureMode;
  uint32_t ReleaseOption;
  uint32_t DriveMode;
};

// One supported camera found by an enumeration.
struct KCS_DEVICE_INFO {
  char DeviceName[32];
  char FirmwareVersion[32];
};

// The PTP ObjectInfo dataset of the last captured object, StorageID through
// SequenceNumber in the dataset's order and widths, then the file name.
struct KCS_MTP_OBJECT_INFO_DATA_SET {
  uint32_t StorageID;
  uint16_t ObjectFormat;
  uint16_t protectionStatus;
  uint32_t ObjectCompressedSize;
  uint16_t thumbFormat;
  uint32_t thumbCompressedSize;
  uint32_t thumbPixWidth;
  uint32_t thumbPixHeight;
  uint32_t imagePixWidth;
  uint32_t imagePixHeight;
  uint32_t imageBitDepth;
  uint32_t parentObject;
  uint16_t associationType;
  uint32_t associationDesc;
  uint32_t SequenceNumber;
  char FileName[512];
};

}  // namespace camera_protocol

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_KCS_RECORDS_H_
