/*
 * Decodes two PTP datasets from raw bytes into the caller's structures, leaving fields and strings
 * to the ptp readers and narrowing the text they return. Both functions check the pointers and the
 * required part of the data before they write, so a rejected dataset leaves the output as it was.
 * Neither keeps state between calls.
 */
#include "camera/protocol/ptp_dataset.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ptp/datasets.h"
#include "ptp/fields.h"

namespace camera_protocol {

void SetDeviceInfoFromDeviceInfoDataset(KCS_DEVICE_INFO* pDeviceInfo, const uint8_t* pData,
                                        uint32_t DataNBytes) {
  if (pDeviceInfo == nullptr || pData == nullptr) return;
  std::u16string version;
  if (!ptp::ReadDeviceInfoString(pData, DataNBytes, ptp::kDiDeviceVersion, &version)) return;
  std::string text = ptp::NarrowToText(version);
  // One byte is kept back for the terminator; a longer version is cut.
  text.resize(std::min(text.size(), sizeof pDeviceInfo->FirmwareVersion - 1));
  // Clearing the whole field supplies that terminator and removes the tail of a longer version
  // stored earlier.
  std::memset(pDeviceInfo->FirmwareVersion, 0, sizeof pDeviceInfo->FirmwareVersion);
  std::memcpy(pDeviceInfo->FirmwareVersion, text.data(), text.size());
}

bool SetObjectInfoFromObjectInfoDataset(KCS_MTP_OBJECT_INFO_DATA_SET* pInfo, const uint8_t* pData,
                                        uint32_t DataNBytes, ObjectInfoText* pText) {
  using namespace ptp;
  if (pInfo == nullptr || pText == nullptr || pData == nullptr) return false;
  // Indexed by the kOi names, so the second read has to store its values from kOiFilename on,
  // where the first one stopped.
  FieldValue v[kOiFieldCount];
  FieldReader reader(pData, DataNBytes);
  // The fixed part, and at least the Filename's count byte after it.
  if (ReadFields(&reader, kObjectInfoFields, kOiFilename, v) != kOiFilename ||
      reader.remaining() < 1) {
    return false;
  }
  // The strings as far as they fit; the first one cut leaves the rest empty.
  ReadFields(&reader, kObjectInfoFields + kOiFilename, kOiFieldCount - kOiFilename,
             v + kOiFilename);

  auto u16 = [&](ObjectInfoField f) { return static_cast<uint16_t>(v[f].number); };
  auto u32 = [&](ObjectInfoField f) { return static_cast<uint32_t>(v[f].number); };
  KCS_MTP_OBJECT_INFO_DATA_SET& info = *pInfo;
  info.StorageID = u32(kOiStorageID);
  info.ObjectFormat = u16(kOiObjectFormat);
  info.ProtectionStatus = u16(kOiProtectionStatus);
  info.ObjectCompressedSize = u32(kOiObjectCompressedSize);
  info.ThumbFormat = u16(kOiThumbFormat);
  info.ThumbCompressedSize = u32(kOiThumbCompressedSize);
  info.ThumbPixWidth = u32(kOiThumbPixWidth);
  info.ThumbPixHeight = u32(kOiThumbPixHeight);
  info.ImagePixWidth = u32(kOiImagePixWidth);
  info.ImagePixHeight = u32(kOiImagePixHeight);
  info.ImageBitDepth = u32(kOiImageBitDepth);
  info.ParentObject = u32(kOiParentObject);
  info.AssociationType = u16(kOiAssociationType);
  info.AssociationDesc = u32(kOiAssociationDesc);
  info.SequenceNumber = u32(kOiSequenceNumber);
  // A string that was cut off is empty here and the result is still true, so an empty name or date
  // does not signal failure.
  pText->fileName = NarrowToText(v[kOiFilename].text);
  pText->captureDate = NarrowToText(v[kOiCaptureDate].text);
  return true;
}

}  // namespace camera_protocol
