/*
 * Lays out two datasets as tables of field types and pulls one string out of a DeviceInfo block. A
 * field behind a string or an array has no fixed offset, so the lookup walks the table from its
 * first row through ReadFields.
 */
#include "ptp/datasets.h"

#include <utility>

namespace ptp {

// Rows must stay in DeviceInfoField order, since the enum value is the index. A missing row would
// still compile, leaving a last entry with a null name and type kUint8.
const FieldSpec kDeviceInfoFields[kDiFieldCount] = {
    {"StandardVersion", FieldType::kUint16},
    {"VendorExtensionID", FieldType::kUint32},
    {"VendorExtensionVersion", FieldType::kUint16},
    {"VendorExtensionDesc", FieldType::kString},
    {"FunctionalMode", FieldType::kUint16},
    {"OperationsSupported", FieldType::kArrayUint16},
    {"EventsSupported", FieldType::kArrayUint16},
    {"DevicePropertiesSupported", FieldType::kArrayUint16},
    {"CaptureFormats", FieldType::kArrayUint16},
    {"ImageFormats", FieldType::kArrayUint16},
    {"Manufacturer", FieldType::kString},
    {"Model", FieldType::kString},
    {"DeviceVersion", FieldType::kString},
    {"SerialNumber", FieldType::kString},
};

// The fifteen fields before Filename have fixed widths that add up to 52 bytes, so Filename starts
// at offset 52.
const FieldSpec kObjectInfoFields[kOiFieldCount] = {
    {"StorageID", FieldType::kUint32},        {"ObjectFormat", FieldType::kUint16},
    {"ProtectionStatus", FieldType::kUint16}, {"ObjectCompressedSize", FieldType::kUint32},
    {"ThumbFormat", FieldType::kUint16},      {"ThumbCompressedSize", FieldType::kUint32},
    {"ThumbPixWidth", FieldType::kUint32},    {"ThumbPixHeight", FieldType::kUint32},
    {"ImagePixWidth", FieldType::kUint32},    {"ImagePixHeight", FieldType::kUint32},
    {"ImageBitDepth", FieldType::kUint32},    {"ParentObject", FieldType::kUint32},
    {"AssociationType", FieldType::kUint16},  {"AssociationDesc", FieldType::kUint32},
    {"SequenceNumber", FieldType::kUint32},   {"Filename", FieldType::kString},
    {"CaptureDate", FieldType::kString},      {"ModificationDate", FieldType::kString},
    {"Keywords", FieldType::kString},
};

bool ReadDeviceInfoString(const uint8_t* data, size_t size, DeviceInfoField field,
                          std::u16string* text) {
  if (field >= kDiFieldCount || kDeviceInfoFields[field].type != FieldType::kString) return false;
  FieldReader reader(data, size);
  FieldValue values[kDiFieldCount];
  // Reading stops at the wanted field: kDiModel is 11, so 12 fields are read, and a block cut off
  // inside SerialNumber still yields the model.
  if (ReadFields(&reader, kDeviceInfoFields, field + 1, values) != field + 1) return false;
  *text = std::move(values[field].text);
  return true;
}

}  // namespace ptp
