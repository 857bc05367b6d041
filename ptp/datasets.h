// The standard datasets the system reads, declared as field tables in their
// standard order (ISO 15740): DeviceInfo and ObjectInfo. Each table's enum
// names its fields' indices; ReadFields (ptp/fields.h) walks a table.
#ifndef TETHER_KELVOR_PTP_DATASETS_H_
#define TETHER_KELVOR_PTP_DATASETS_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "ptp/fields.h"

namespace ptp {

enum DeviceInfoField : size_t {
  kDiStandardVersion,
  kDiVendorExtensionId,
  kDiVendorExtensionVersion,
  kDiVendorExtensionDesc,
  kDiFunctionalMode,
  kDiOperationsSupported,
  kDiEventsSupported,
  kDiDevicePropertiesSupported,
  kDiCaptureFormats,
  kDiImageFormats,
  kDiManufacturer,
  kDiModel,
  kDiDeviceVersion,
  kDiSerialNumber,
  kDiFieldCount,
};
extern const FieldSpec kDeviceInfoFields[kDiFieldCount];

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
extern const FieldSpec kObjectInfoFields[kOiFieldCount];

// The string field `field` of a DeviceInfo dataset; false, with *text as it
// was, when the dataset ends before the string does or the field is no string.
bool ReadDeviceInfoString(const uint8_t* data, size_t size, DeviceInfoField field,
                          std::u16string* text);

}  // namespace ptp

#endif  // TETHER_KELVOR_PTP_DATASETS_H_
