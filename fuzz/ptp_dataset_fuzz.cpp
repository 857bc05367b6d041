// The PTP dataset readers over arbitrary bytes: the DeviceInfo walk to the
// firmware version, the ObjectInfo fields the transfer reads, and strings
// at any offset. Every reader must stay inside [data, data + size).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "camera/protocol/ptp_dataset.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// ObjectInfo offsets: format, compressed size, file name.
constexpr int32_t kObjectFormat = 4;
constexpr int32_t kCompressedSize = 8;
constexpr int32_t kFileName = 52;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace camera_protocol;
  const uint8_t* end = data + size;

  KCS_MTP_OBJECT_INFO_DATA_SET objectInfo{};
  int32_t fileNameOffset = 0;
  if (SetObjectInfoFromObjectInfoDataset(&objectInfo, data, static_cast<uint32_t>(size),
                                         &fileNameOffset)) {
    Require(fileNameOffset == kFileName && size > static_cast<size_t>(kFileName));
  }

  KCS_DEVICE_INFO info;
  std::memset(&info, 0x5A, sizeof info);
  info.FirmwareVersion[sizeof info.FirmwareVersion - 1] = '\0';
  SetDeviceInfoFromDeviceInfoDataset(&info, data, static_cast<uint32_t>(size));
  Require(std::memchr(info.FirmwareVersion, '\0', sizeof info.FirmwareVersion) != nullptr);

  GetUINT16Value(data, kObjectFormat, end);
  GetUINT32Value(data, kCompressedSize, end);
  Require(std::strlen(GetStringsValue(data, kFileName, end)) <= 255);

  // The first bytes pick further offsets, negative and beyond the end too.
  if (size >= 4) {
    int32_t offset = 0;
    std::memcpy(&offset, data, sizeof offset);
    GetUINT8Value(data, offset, end);
    GetUINT16Value(data, offset, end);
    GetUINT32Value(data, offset, end);
    Require(std::strlen(GetStringsValue(data, offset, end)) <= 255);
    const int32_t inside = static_cast<int32_t>(static_cast<uint32_t>(offset) % size);
    Require(std::strlen(GetStringsValue(data, inside, end)) <= 255);
  }

  Require(CountUtf16(data, end) <= 255);
  char text[255];
  const uint8_t units = size > 0 ? data[0] : 0;
  for (bool bigEndian : {false, true}) {
    Require(Utf16ToAscii(text, data, units, bigEndian, end) <= 255);
    Require(Utf16ToAscii(text, data, 0, bigEndian, end) <= 255);
  }
  return 0;
}
