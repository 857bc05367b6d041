// Readers of PTP datasets (ISO 15740): little-endian integers at any byte
// offset, strings as an 8-bit count of UTF-16 code units (terminating zero
// included) followed by the units. These routines only look at bytes in the
// range [pBuffer, pEnd): a value that does not fit there reads as 0 and a
// string that does not fit reads as empty text.
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_

#include <cstddef>
#include <cstdint>

#include "camera/protocol/kcs_records.h"
#include "platform/ptp/ptp_fields.h"

namespace camera_protocol {

uint8_t GetUINT8Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd);
uint16_t GetUINT16Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd);
uint32_t GetUINT32Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd);

// The 8-bit text of the PTP string at offset_bytes, up to its first zero
// code unit and never past the units its count gives. The result lives in a
// 512-byte buffer of the calling thread, overwritten by its next call.
const char* GetStringsValue(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd);

// Code units (little-endian byte pairs from pcnusHeader) before the first
// zero unit or pEnd, at most 255.
uint8_t CountUtf16(const uint8_t* pcnusHeader, const uint8_t* pEnd);

uint16_t ChangeEndian(uint16_t usValue);

// Writes the low byte of each code unit to pchDestination, without a
// terminator, and returns how many it wrote: ucNumber units (fewer if pEnd
// comes first), or with ucNumber 0 the units before the first zero unit.
// blBigEndian true takes the units as they stand in the dataset; false
// exchanges each unit's bytes first.
// REQUIRES: pchDestination has room for 255 bytes, or for ucNumber if less.
uint8_t Utf16ToAscii(char* pchDestination, const uint8_t* pcnusSource, uint8_t ucNumber,
                     bool blBigEndian, const uint8_t* pEnd);

// Wide text in code page 932, at most 255 bytes, in a 256-byte buffer of the
// calling thread, overwritten by its next call.
const char* ToCharStrings(const wchar_t* pWStr);

// Stores the DeviceVersion string of a DeviceInfo dataset as FirmwareVersion
// (at most 31 characters, zero-terminated). A dataset that ends before its
// DeviceVersion does leaves the record as it was.
void SetDeviceInfoFromDeviceInfoDataset(KCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes);

// The ObjectInfo dataset, in its standard order.
enum ObjectInfoField : size_t {
  kOiStorageID,
  kOiObjectFormat,
  kOiProtectionStatus,
  kOiObjectCompressedSize,
  kOiThumbFormat,
  kOiThumbCompressedSize,
  kOiThumbPixWidth,
  kOiThumbPixHeight,
  kOiImagePixWidth,
  kOiImagePixHeight,
  kOiImageBitDepth,
  kOiParentObject,
  kOiAssociationType,
  kOiAssociationDesc,
  kOiSequenceNumber,
  kOiFilename,
  kOiCaptureDate,
  kOiModificationDate,
  kOiKeywords,
  kOiFieldCount,
};

// Reads StorageID through SequenceNumber of an ObjectInfo dataset into
// pInfo (FileName untouched) and gives the byte offset of its Filename
// string. False, with pInfo as it was, when the dataset ends before the
// first byte of the Filename.
bool SetObjectInfoFromObjectInfoDataset(KCS_MTP_OBJECT_INFO_DATA_SET* pInfo, const uint8_t* pData,
                                        uint32_t DataNBytes, int32_t* pFileNameOffset);

}  // namespace camera_protocol

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_
