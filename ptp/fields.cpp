/*
 * Decodes protocol values from a bounded byte block and converts their text. FieldReader moves one
 * cursor forward and keeps a sticky failure flag, so ReadFields can decode a field first and check
 * ok() afterwards. The two text converters work on strings already read and share no state with
 * the reader.
 */
#include "ptp/fields.h"

#include "base/byte_order.h"

namespace ptp {

bool FieldReader::Have(size_t n) {
  // Compares n with the bytes left instead of forming p_ + n, which could point past the block.
  if (!ok_ || n > static_cast<size_t>(limit_ - p_)) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t FieldReader::U8() {
  if (!Have(1)) return 0;
  return *p_++;
}

uint16_t FieldReader::U16() {
  uint16_t v = 0;
  // Testing ok_ first keeps a smaller read from succeeding after a larger one failed: with 3 bytes
  // left, U32 fails and a following U16 returns 0.
  if (!ok_ || !base::GetFixed16(&p_, limit_, &v)) ok_ = false;
  return v;
}

uint32_t FieldReader::U32() {
  uint32_t v = 0;
  if (!ok_ || !base::GetFixed32(&p_, limit_, &v)) ok_ = false;
  return v;
}

uint64_t FieldReader::U64() {
  uint64_t v = 0;
  if (!ok_ || !base::GetFixed64(&p_, limit_, &v)) ok_ = false;
  return v;
}

std::u16string FieldReader::String() {
  const size_t units = U8();
  // The count is at most 255, so this asks for 510 bytes at most. Checking them all here means the
  // U16 calls below cannot run out.
  if (!Have(units * 2)) return std::u16string();
  std::u16string text;
  for (size_t i = 0; i < units; ++i) {
    const char16_t unit = static_cast<char16_t>(U16());
    if (unit == 0) {
      // With a count of 5 and the zero at i = 2, three units are consumed and (5 - 1 - 2) * 2 = 4
      // bytes remain to be passed.
      p_ += (units - 1 - i) * 2;  // past the zero and anything after it
      break;
    }
    text.push_back(unit);
  }
  return text;
}

void FieldReader::Skip(size_t n) {
  if (Have(n)) p_ += n;
}

// Compared by division, so that a huge count cannot wrap the byte count.
uint32_t FieldReader::SkipArray(size_t width) {
  const uint32_t count = U32();
  // With 10 bytes left and width 4, two elements fit, so a count of 3 fails. The width must not be
  // zero; ReadField passes 2 or 4.
  if (!ok_ || count > static_cast<size_t>(limit_ - p_) / width) {
    ok_ = false;
    return 0;
  }
  p_ += size_t{count} * width;
  return count;
}

namespace {

void ReadField(FieldReader* reader, FieldType type, FieldValue* value) {
  switch (type) {
    case FieldType::kUint8:
      value->number = reader->U8();
      break;
    case FieldType::kUint16:
      value->number = reader->U16();
      break;
    case FieldType::kUint32:
      value->number = reader->U32();
      break;
    case FieldType::kUint64:
      value->number = reader->U64();
      break;
    case FieldType::kString:
      value->text = reader->String();
      break;
    case FieldType::kArrayUint16:
      value->number = reader->SkipArray(2);
      break;
    case FieldType::kArrayUint32:
      value->number = reader->SkipArray(4);
      break;
  }
}

}  // namespace

size_t ReadFields(FieldReader* reader, const FieldSpec* fields, size_t count, FieldValue* values) {
  for (size_t i = 0; i < count; ++i) {
    FieldValue value;
    // Decoded into a local so that a field that fails midway never overwrites values[i].
    ReadField(reader, fields[i].type, &value);
    if (!reader->ok()) return i;
    values[i] = std::move(value);
  }
  return count;
}

std::string NarrowToText(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) {
    // A nonzero unit such as U+0100 also ends the text, because its low byte is zero.
    const char byte = static_cast<char>(unit & 0xFF);
    if (byte == '\0') break;
    out.push_back(byte);
  }
  return out;
}

std::wstring Utf16ToWide(const std::u16string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // Where wchar_t has 16 bits, a combined code point is split into its pair again; a wider
    // wchar_t takes it whole.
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

}  // namespace ptp
