// Encodings of the still-image protocol (ISO 15740): little-endian integers
// with no alignment, strings as an 8-bit count of UTF-16 code units
// (terminating zero included) followed by the units, arrays as a 32-bit
// element count followed by the elements. Datasets are declared as tables of
// fields (ptp/datasets.h) and read by one reader that only looks at bytes in
// [data, data + size).
#ifndef TETHER_KELVOR_PTP_FIELDS_H_
#define TETHER_KELVOR_PTP_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace ptp {

// Reads values in order from a block. A read that would pass the end reads
// nothing, returns zero (or empty text) and leaves the reader failed for good.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : begin_(data), p_(data), limit_(data + size) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  // The string's code units up to (not including) its first zero unit; the
  // reader moves past all the units its count gives.
  std::u16string String();
  void Skip(size_t n);
  // Past an array of elements `width` bytes wide; returns its element count.
  uint32_t SkipArray(size_t width);

  bool ok() const { return ok_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return ok_ ? static_cast<size_t>(limit_ - p_) : 0; }

 private:
  bool Have(size_t n);

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* limit_;
  bool ok_ = true;
};

enum class FieldType { kUint8, kUint16, kUint32, kUint64, kString, kArrayUint16, kArrayUint32 };

struct FieldSpec {
  const char* name;
  FieldType type;
};

// A field as read: an integer, or an array's element count, in number; a
// string's code units in text.
struct FieldValue {
  uint64_t number = 0;
  std::u16string text;
};

// Reads fields [0, count) of a declared dataset in order into values, arrays
// read past. Stops at the first field that does not fit in what remains and
// returns how many fields were read whole; the values from that field on
// are left as they were.
size_t ReadFields(FieldReader* reader, const FieldSpec* fields, size_t count, FieldValue* values);

// The system's 8-bit text of a PTP string: each code unit's low byte, up to
// the first one that is zero.
std::string NarrowToText(const std::u16string& text);

// UTF-16 to wide text; an unpaired surrogate becomes U+FFFD.
std::wstring Utf16ToWide(const std::u16string& text);

}  // namespace ptp

#endif  // TETHER_KELVOR_PTP_FIELDS_H_
