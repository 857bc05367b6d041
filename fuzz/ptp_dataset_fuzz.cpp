// The PTP dataset readers over arbitrary bytes: the DeviceInfo walk to the
// firmware version, the ObjectInfo record and strings the transfer reads,
// and the field reader from any starting offset. Every reader must stay
// inside [data, data + size).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/protocol/ptp_dataset.h"
#include "ptp/datasets.h"
#include "ptp/fields.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// The fixed part of ObjectInfo ends where its Filename begins.
constexpr size_t kObjectInfoFixedBytes = 52;

void EveryFieldType(const uint8_t* data, size_t size, size_t start) {
  const ptp::FieldSpec fields[] = {
      {"u8", ptp::FieldType::kUint8},        {"u16", ptp::FieldType::kUint16},
      {"u32", ptp::FieldType::kUint32},      {"u64", ptp::FieldType::kUint64},
      {"string", ptp::FieldType::kString},   {"a16", ptp::FieldType::kArrayUint16},
      {"a32", ptp::FieldType::kArrayUint32}, {"string", ptp::FieldType::kString},
  };
  constexpr size_t kCount = sizeof fields / sizeof fields[0];
  ptp::FieldReader reader(data, size);
  reader.Skip(start);
  ptp::FieldValue values[kCount];
  const size_t read = ptp::ReadFields(&reader, fields, kCount, values);
  Require(read <= kCount && (read == kCount) == reader.ok());
  Require(reader.offset() <= size);
  for (const ptp::FieldValue& v : values) Require(v.text.size() <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace camera_protocol;
  const uint32_t n = static_cast<uint32_t>(size);

  KCS_MTP_OBJECT_INFO_DATA_SET objectInfo{};
  ObjectInfoText text;
  if (SetObjectInfoFromObjectInfoDataset(&objectInfo, data, n, &text)) {
    Require(size > kObjectInfoFixedBytes);
    Require(text.fileName.size() <= 255 && text.captureDate.size() <= 255);
    Require(text.fileName.find('\0') == std::string::npos);
  } else {
    Require(size <= kObjectInfoFixedBytes);
  }

  KCS_DEVICE_INFO info;
  std::memset(&info, 0x5A, sizeof info);
  info.FirmwareVersion[sizeof info.FirmwareVersion - 1] = '\0';
  SetDeviceInfoFromDeviceInfoDataset(&info, data, n);
  Require(std::memchr(info.FirmwareVersion, '\0', sizeof info.FirmwareVersion) != nullptr);

  std::u16string model;
  ptp::ReadDeviceInfoString(data, size, ptp::kDiModel, &model);

  // The first bytes pick a further starting offset, beyond the end too.
  EveryFieldType(data, size, 0);
  if (size >= 4) {
    uint32_t start = 0;
    std::memcpy(&start, data, sizeof start);
    EveryFieldType(data, size, start);
    EveryFieldType(data, size, start % size);
  }
  return 0;
}
