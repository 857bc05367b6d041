#include "camera/protocol/ptp_dataset.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/byte_order.h"
#include "platform/text_conversion.h"

namespace camera_protocol {

namespace {

constexpr size_t kStringsValueBytes = 512;
constexpr size_t kCharStringsBytes = 256;
constexpr size_t kMaxStringUnits = 255;

thread_local char t_StringsValue[kStringsValueBytes];
thread_local char t_CharStrings[kCharStringsBytes];

// The n bytes at offset_bytes, or null when they are not all in the block.
const uint8_t* At(const uint8_t* pBuffer, int64_t offset_bytes, uint64_t n, const uint8_t* pEnd) {
  if (pBuffer == nullptr || pEnd < pBuffer || offset_bytes < 0) return nullptr;
  const uint64_t size = static_cast<uint64_t>(pEnd - pBuffer);
  if (static_cast<uint64_t>(offset_bytes) > size ||
      n > size - static_cast<uint64_t>(offset_bytes)) {
    return nullptr;
  }
  return pBuffer + offset_bytes;
}

size_t UnitsBefore(const uint8_t* p, const uint8_t* pEnd) {
  return (p != nullptr && pEnd > p) ? static_cast<size_t>(pEnd - p) / 2 : 0;
}

uint16_t UnitAt(const uint8_t* p, size_t i) { return base::DecodeFixed16(p + 2 * i); }

}  // namespace

uint8_t GetUINT8Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd) {
  const uint8_t* p = At(pBuffer, offset_bytes, 1, pEnd);
  return p ? p[0] : 0;
}

uint16_t GetUINT16Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd) {
  const uint8_t* p = At(pBuffer, offset_bytes, 2, pEnd);
  return p ? UnitAt(p, 0) : 0;
}

uint32_t GetUINT32Value(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd) {
  const uint8_t* p = At(pBuffer, offset_bytes, 4, pEnd);
  return p ? base::DecodeFixed32(p) : 0;
}

const char* GetStringsValue(const uint8_t* pBuffer, int32_t offset_bytes, const uint8_t* pEnd) {
  t_StringsValue[0] = '\0';
  const uint8_t* count = At(pBuffer, offset_bytes, 1, pEnd);
  if (!count || !At(pBuffer, int64_t{offset_bytes} + 1, 2 * uint64_t{count[0]}, pEnd)) {
    return t_StringsValue;
  }
  const uint8_t* units = count + 1;
  const uint8_t written =
      Utf16ToAscii(t_StringsValue, units, 0, true, units + 2 * size_t{count[0]});
  t_StringsValue[written] = '\0';
  return t_StringsValue;
}

uint8_t CountUtf16(const uint8_t* pcnusHeader, const uint8_t* pEnd) {
  const size_t available = UnitsBefore(pcnusHeader, pEnd);
  size_t n = 0;
  while (n < available && n < kMaxStringUnits && UnitAt(pcnusHeader, n) != 0) ++n;
  return static_cast<uint8_t>(n);
}

uint16_t ChangeEndian(uint16_t usValue) {
  return static_cast<uint16_t>((usValue << 8) | (usValue >> 8));
}

uint8_t Utf16ToAscii(char* pchDestination, const uint8_t* pcnusSource, uint8_t ucNumber,
                     bool blBigEndian, const uint8_t* pEnd) {
  size_t n = ucNumber == 0 ? CountUtf16(pcnusSource, pEnd) : ucNumber;
  const size_t available = UnitsBefore(pcnusSource, pEnd);
  if (n > available) n = available;
  for (size_t i = 0; i < n; ++i) {
    uint16_t unit = UnitAt(pcnusSource, i);
    if (!blBigEndian) unit = ChangeEndian(unit);
    pchDestination[i] = static_cast<char>(unit & 0xFF);
  }
  return static_cast<uint8_t>(n);
}

const char* ToCharStrings(const wchar_t* pWStr) {
  platform::WideToCp932(pWStr != nullptr ? pWStr : L"", t_CharStrings, sizeof t_CharStrings);
  return t_CharStrings;
}

void SetDeviceInfoFromDeviceInfoDataset(KCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes) {
  if (pDeviceInfo == nullptr || pData == nullptr) return;
  std::u16string version;
  if (!ptp::ReadDeviceInfoString(pData, DataNBytes, ptp::kDiDeviceVersion, &version)) return;
  char* field = pDeviceInfo->FirmwareVersion;
  const size_t kept = std::min(version.size(), sizeof pDeviceInfo->FirmwareVersion - 1);
  std::memset(field, 0, sizeof pDeviceInfo->FirmwareVersion);
  for (size_t i = 0; i < kept; ++i) field[i] = static_cast<char>(version[i] & 0xFF);
}

namespace {

const ptp::FieldSpec kObjectInfoFields[kOiFieldCount] = {
    {"StorageID", ptp::FieldType::kUint32},
    {"ObjectFormat", ptp::FieldType::kUint16},
    {"ProtectionStatus", ptp::FieldType::kUint16},
    {"ObjectCompressedSize", ptp::FieldType::kUint32},
    {"ThumbFormat", ptp::FieldType::kUint16},
    {"ThumbCompressedSize", ptp::FieldType::kUint32},
    {"ThumbPixWidth", ptp::FieldType::kUint32},
    {"ThumbPixHeight", ptp::FieldType::kUint32},
    {"ImagePixWidth", ptp::FieldType::kUint32},
    {"ImagePixHeight", ptp::FieldType::kUint32},
    {"ImageBitDepth", ptp::FieldType::kUint32},
    {"ParentObject", ptp::FieldType::kUint32},
    {"AssociationType", ptp::FieldType::kUint16},
    {"AssociationDesc", ptp::FieldType::kUint32},
    {"SequenceNumber", ptp::FieldType::kUint32},
    {"Filename", ptp::FieldType::kString},
    {"CaptureDate", ptp::FieldType::kString},
    {"ModificationDate", ptp::FieldType::kString},
    {"Keywords", ptp::FieldType::kString},
};

}  // namespace

bool SetObjectInfoFromObjectInfoDataset(KCS_MTP_OBJECT_INFO_DATA_SET* pInfo, const uint8_t* pData,
                                        uint32_t DataNBytes, int32_t* pFileNameOffset) {
  if (pInfo == nullptr || pData == nullptr) return false;
  // The fixed part, each field as wide as declared, then the Filename's count.
  uint32_t values[kOiFilename] = {};
  ptp::FieldReader reader(pData, DataNBytes);
  for (size_t i = 0; i < kOiFilename; ++i) {
    values[i] = kObjectInfoFields[i].type == ptp::FieldType::kUint16 ? reader.U16() : reader.U32();
  }
  if (!reader.ok() || reader.remaining() < 1) return false;
  KCS_MTP_OBJECT_INFO_DATA_SET& info = *pInfo;
  info.StorageID = values[kOiStorageID];
  info.ObjectFormat = static_cast<uint16_t>(values[kOiObjectFormat]);
  info.ProtectionStatus = static_cast<uint16_t>(values[kOiProtectionStatus]);
  info.ObjectCompressedSize = values[kOiObjectCompressedSize];
  info.ThumbFormat = static_cast<uint16_t>(values[kOiThumbFormat]);
  info.ThumbCompressedSize = values[kOiThumbCompressedSize];
  info.ThumbPixWidth = values[kOiThumbPixWidth];
  info.ThumbPixHeight = values[kOiThumbPixHeight];
  info.ImagePixWidth = values[kOiImagePixWidth];
  info.ImagePixHeight = values[kOiImagePixHeight];
  info.ImageBitDepth = values[kOiImageBitDepth];
  info.ParentObject = values[kOiParentObject];
  info.AssociationType = static_cast<uint16_t>(values[kOiAssociationType]);
  info.AssociationDesc = values[kOiAssociationDesc];
  info.SequenceNumber = values[kOiSequenceNumber];
  *pFileNameOffset = static_cast<int32_t>(reader.offset());
  return true;
}

}  // namespace camera_protocol
