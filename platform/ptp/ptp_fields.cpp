/*
 * Decodes PTP data held in memory, field by field. A FieldReader carries the offset and a failure
 * flag that stays set, so callers can make several reads and check ok() once at the end. Field
 * tables let SeekField step over earlier fields, many of variable length, to reach the one wanted.
 * The rest turns UTF-16 text into wide strings and handles container headers.
 */
#include "platform/ptp/ptp_fields.h"

#include "base/byte_order.h"

namespace ptp {

bool FieldReader::Have(size_t n) {
  // offset_ never passes size_, so the subtraction cannot wrap, whereas offset_ + n could for a
  // huge n.
  if (!ok_ || n > size_ - offset_) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t FieldReader::U8() {
  if (!Have(1)) return 0;
  return data_[offset_++];
}

uint16_t FieldReader::U16() {
  if (!Have(2)) return 0;
  uint16_t v = base::DecodeFixed16(data_ + offset_);
  offset_ += 2;
  return v;
}

uint32_t FieldReader::U32() {
  if (!Have(4)) return 0;
  uint32_t v = base::DecodeFixed32(data_ + offset_);
  offset_ += 4;
  return v;
}

// A count byte comes first, then that many UTF-16 units. A count of zero is a valid empty string;
// a count beyond the data fails the reader before any unit is read.
std::u16string FieldReader::String() {
  uint8_t units = U8();
  if (!Have(size_t{units} * 2)) return std::u16string();
  std::u16string text;
  for (uint8_t i = 0; i < units; ++i) {
    char16_t unit = static_cast<char16_t>(U16());
    if (unit == 0) {
      // U16 has already consumed the zero. With 5 units and the zero at i = 2, 5 - 1 - 2 = 2 units
      // remain, so 4 more bytes are passed.
      offset_ += size_t{units - 1u - i} * 2;  // past the zero and anything after it
      break;
    }
    text.push_back(unit);
  }
  return text;
}

void FieldReader::Skip(size_t n) {
  if (Have(n)) offset_ += n;
}

void SkipField(FieldReader* reader, FieldType type) {
  switch (type) {
    case FieldType::kUint8:
      reader->Skip(1);
      break;
    case FieldType::kUint16:
      reader->Skip(2);
      break;
    case FieldType::kUint32:
      reader->Skip(4);
      break;
    case FieldType::kUint64:
      reader->Skip(8);
      break;
    case FieldType::kString:
      // U8 consumes the count byte first, then the units are skipped: a count of 6 passes 1 + 12
      // bytes.
      reader->Skip(size_t{reader->U8()} * 2);
      break;
    case FieldType::kArrayUint16:
      reader->Skip(size_t{reader->U32()} * 2);
      break;
    case FieldType::kArrayUint32:
      reader->Skip(size_t{reader->U32()} * 4);
      break;
  }
}

// On success the reader stands at the first byte of field `index`. It must start at the first
// field of the table, since positions follow only from walking the fields before.
bool SeekField(FieldReader* reader, const FieldSpec* fields, size_t count, size_t index) {
  if (index >= count) return false;
  for (size_t i = 0; i < index && reader->ok(); ++i) SkipField(reader, fields[i].type);
  return reader->ok();
}

// The order is that of the fields in the data, and ReadDeviceInfoString indexes the table by
// DeviceInfoField, so both must agree with it.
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

bool ReadDeviceInfoString(const uint8_t* data, size_t size, DeviceInfoField field,
                          std::u16string* text) {
  if (kDeviceInfoFields[field].type != FieldType::kString) return false;
  FieldReader reader(data, size);
  if (!SeekField(&reader, kDeviceInfoFields, kDiFieldCount, field)) return false;
  std::u16string value = reader.String();
  // A string cut off by the end of the data is refused, and *text keeps its old value.
  if (!reader.ok()) return false;
  *text = std::move(value);
  return true;
}

std::wstring Utf16ToWide(const std::u16string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner becomes the replacement character.
      c = 0xFFFD;
    }
    // A two-byte wchar_t cannot hold a value from 0x10000 up, so it is split into a pair again.
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0x10000) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

bool ParseContainerHeader(const uint8_t* data, size_t size, ContainerHeader* header) {
  FieldReader reader(data, size);
  ContainerHeader h;
  h.length = reader.U32();
  h.type = reader.U16();
  h.code = reader.U16();
  h.transactionId = reader.U32();
  if (!reader.ok()) return false;
  *header = h;
  return true;
}

std::vector<uint8_t> BuildParameterContainer(uint16_t type, uint16_t code, uint32_t transactionId,
                                             const uint32_t* params, size_t nParams) {
  std::vector<uint8_t> out;
  // The header takes 4 + 2 + 2 + 4 = 12 bytes, so three parameters make 24.
  out.reserve(12 + 4 * nParams);
  base::PutFixed32(&out, static_cast<uint32_t>(12 + 4 * nParams));
  base::PutFixed16(&out, type);
  base::PutFixed16(&out, code);
  base::PutFixed32(&out, transactionId);
  for (size_t i = 0; i < nParams; ++i) base::PutFixed32(&out, params[i]);
  return out;
}

}  // namespace ptp
