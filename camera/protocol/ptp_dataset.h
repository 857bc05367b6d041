// The standard datasets read into the system's records: the DeviceVersion of
// DeviceInfo into a found camera's record, and ObjectInfo into a captured
// object's record and the strings the transfer names its file from. The
// layouts are the field tables of ptp/datasets.h; every reader looks only at
// [pData, pData + DataNBytes).
#ifndef TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_
#define TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_

#include <cstdint>
#include <string>

#include "camera/protocol/kcs_records.h"

namespace camera_protocol {

// Stores the DeviceVersion string of a DeviceInfo dataset as FirmwareVersion
// (at most 31 characters, zero-terminated). A dataset that ends before its
// DeviceVersion does leaves the record as it was.
void SetDeviceInfoFromDeviceInfoDataset(KCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes);

// An ObjectInfo dataset's Filename and CaptureDate as 8-bit text (each code
// unit's low byte, up to the first zero); empty text for a string the
// dataset ends inside.
struct ObjectInfoText {
  std::string fileName;
  std::string captureDate;
};

// Reads StorageID through SequenceNumber of an ObjectInfo dataset into
// *pInfo (FileName untouched) and its strings into *pText. False, with both
// as they were, when the dataset ends before the first byte of the Filename.
bool SetObjectInfoFromObjectInfoDataset(KCS_MTP_OBJECT_INFO_DATA_SET* pInfo, const uint8_t* pData,
                                        uint32_t DataNBytes, ObjectInfoText* pText);

}  // namespace camera_protocol

#endif  // TETHER_KELVOR_CAMERA_PROTOCOL_PTP_DATASET_H_
