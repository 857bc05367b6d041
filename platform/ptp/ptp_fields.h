// Encodings of the still-image class (ISO 15740): little-endian integers with
// no alignment, strings as an 8-bit count of UTF-16 code units (terminating
// zero included) followed by the units, arrays as a 32-bit count followed by
// the elements. Datasets are declared as field lists and walked by one
// reader that only looks at bytes in [data, data + size).
#ifndef TETHER_KELVOR_PLATFORM_PTP_PTP_FIELDS_H_
#define TETHER_KELVOR_PLATFORM_PTP_PTP_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ptp {

// Reads values in order from a block. A read that would pass the end reads
// nothing, returns zero and leaves the reader failed for good.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // The string's code units up to (not including) the terminating zero.
  std::u16string String();
  void Skip(size_t n);

  bool ok() const { return ok_; }
  size_t offset() const { return offset_; }
  size_t remaining() const { return ok_ ? size_ - offset_ : 0; }

 private:
  bool Have(size_t n);

  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
  bool ok_ = true;
};

enum class FieldType { kUint8, kUint16, kUint32, kUint64, kString, kArrayUint16, kArrayUint32 };

struct FieldSpec {
  const char* name;
  FieldType type;
};

// Moves the reader past one field of the given type.
void SkipField(FieldReader* reader, FieldType type);

// Positions the reader at field `index` of the declared dataset. False when
// the block ends before that field begins.
bool SeekField(FieldReader* reader, const FieldSpec* fields, size_t count, size_t index);

// The DeviceInfo dataset, in its standard order.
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

// The string field `field` of a DeviceInfo dataset; false when the dataset
// ends before the string does.
bool ReadDeviceInfoString(const uint8_t* data, size_t size, DeviceInfoField field,
                          std::u16string* text);

// UTF-16 to wide text; an unpaired surrogate becomes U+FFFD.
std::wstring Utf16ToWide(const std::u16string& text);

// Container header: length (of the whole container), type, code, transaction id.
struct ContainerHeader {
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t code = 0;
  uint32_t transactionId = 0;
};
// False when fewer than the header's 12 bytes are given.
bool ParseContainerHeader(const uint8_t* data, size_t size, ContainerHeader* header);

// A command (or any parameter-only) container: header, then the parameters.
std::vector<uint8_t> BuildParameterContainer(uint16_t type, uint16_t code, uint32_t transactionId,
                                             const uint32_t* params, size_t nParams);

}  // namespace ptp

#endif  // TETHER_KELVOR_PLATFORM_PTP_PTP_FIELDS_H_
