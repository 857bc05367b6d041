/*
 * Checks how PTP datasets are decoded from raw bytes, from single little-endian reads up to a
 * table of typed fields. The tests build blocks by hand, run a FieldReader over them directly or
 * through ReadFields and ReadDeviceInfoString, then compare the values, the text and the state
 * left behind. Many of the blocks are cut short on purpose, to fix what is reported and what stays
 * untouched when data runs out. Two further tests cover the conversion of UTF-16 text to narrow
 * and wide strings.
 */
#include "ptp/fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptp/datasets.h"

namespace ptp {
namespace {

using Bytes = std::vector<uint8_t>;
using T = FieldType;

TEST(FieldReaderTest, LittleEndianAtAnyAlignment) {
  // The reads start at offsets 0, 1, 3 and 7, so each multi-byte value begins at an odd offset,
  // and 1 + 2 + 4 + 8 uses up the 15 bytes exactly.
  const uint8_t block[] = {0xAA, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x08,
                           0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  FieldReader reader(block, sizeof block);
  EXPECT_EQ(reader.U8(), 0xAA);
  EXPECT_EQ(reader.U16(), 0x1234);
  EXPECT_EQ(reader.U32(), 0x12345678u);
  EXPECT_EQ(reader.U64(), 0x0102030405060708u);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.remaining(), 0u);
}

// A read that does not fit fails the reader for good, even where a smaller
// read would still fit.
TEST(FieldReaderTest, AFailedReadStaysFailed) {
  const uint8_t block[] = {1, 2, 3};
  FieldReader reader(block, sizeof block);
  EXPECT_EQ(reader.U32(), 0u);
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.U8(), 0);
  EXPECT_EQ(reader.offset(), 0u);
  // Three bytes were never consumed, yet a failed reader reports none left, while its offset stays
  // where the failing read began.
  EXPECT_EQ(reader.remaining(), 0u);

  FieldReader skipping(block, sizeof block);
  skipping.Skip(4);
  EXPECT_FALSE(skipping.ok());
  EXPECT_EQ(skipping.U8(), 0);
}

struct FieldsCase {
  const char* name;
  Bytes block;
  std::vector<FieldType> types;
  size_t read;                    // fields read whole
  // A string contributes 0 here and an array its element count, so there is one entry for each
  // field read.
  std::vector<uint64_t> numbers;  // of the fields read, in order
  std::u16string text;            // of the first string field read, if any
};

// The count is passed apart from the units so that it can disagree with them: Units({'a', 'b'}, 3)
// gives 03 61 00 62 00, one unit short.
Bytes Units(std::initializer_list<uint16_t> units, uint8_t count) {
  Bytes b{count};
  for (uint16_t u : units) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// 255 units, the most a count can give, and no room left for a terminator.
Bytes MaxString() {
  Bytes b{255};
  for (int i = 0; i < 255; ++i) b.insert(b.end(), {'z', 0});
  return b;
}

// Every reader stays inside the block: a field that ends past it is not read.
TEST(ReadFieldsTest, BoundaryCases) {
  // The oversized array count asks for 0xFFFFFFFF * 4 = 17179869180 bytes with four left, so the
  // size must not be cut to 32 bits. In the row with units after the zero, the text ends at "h"
  // but the reader still moves past all three units, or the 9 behind them would be misread.
  const FieldsCase cases[] = {
      {"empty block", {}, {T::kUint8}, 0, {}, u""},
      {"empty block, no fields", {}, {}, 0, {}, u""},
      {"u16 ends inside", {1}, {T::kUint16}, 0, {}, u""},
      {"u32 ends inside", {1, 2, 3}, {T::kUint32}, 0, {}, u""},
      {"u64 ends inside", Bytes(7, 1), {T::kUint64}, 0, {}, u""},
      {"string count only", {3}, {T::kString}, 0, {}, u""},
      {"string ends inside its units", Units({'a', 'b'}, 3), {T::kString}, 0, {}, u""},
      {"string count 255, four bytes", Cat(Bytes{255}, Bytes(4, 'a')), {T::kString}, 0, {}, u""},
      {"empty string", {0, 9}, {T::kString, T::kUint8}, 2, {0, 9}, u""},
      {"string without terminator", Units({'a', 'b'}, 2), {T::kString}, 1, {0}, u"ab"},
      {"units after the zero are passed over",
       Cat(Units({'h', 0, 'x'}, 3), {9}),
       {T::kString, T::kUint8},
       2,
       {0, 9},
       u"h"},
      {"longest string", MaxString(), {T::kString}, 1, {0}, std::u16string(255, u'z')},
      {"array ends inside", {2, 0, 0, 0, 1, 2, 3}, {T::kArrayUint16}, 0, {}, u""},
      {"array count wraps no byte count",
       {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
       {T::kArrayUint32},
       0,
       {},
       u""},
      {"arrays give their counts",
       {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5},
       {T::kArrayUint16, T::kArrayUint32, T::kUint8},
       3,
       {1, 0, 5},
       u""},
      {"the read stops at the field that does not fit",
       {1, 2, 3, 4, 5},
       {T::kUint16, T::kUint16, T::kUint16},
       2,
       {0x0201, 0x0403},
       u""},
  };
  for (const FieldsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FieldSpec> fields;
    for (FieldType type : c.types) fields.push_back({"field", type});
    std::vector<FieldValue> values(fields.size());
    // A marker no row expects as a result, so that a slot ReadFields should have left alone shows
    // any write.
    for (FieldValue& v : values) v.number = 0xDEAD;
    // An empty vector may or may not return null from data(); passing null outright makes the
    // empty rows test a null block of size 0.
    FieldReader reader(c.block.empty() ? nullptr : c.block.data(), c.block.size());
    const size_t read = ReadFields(&reader, fields.data(), fields.size(), values.data());
    // Must stop the test on a mismatch: the loops below index c.numbers by read, and it holds only
    // c.read entries.
    ASSERT_EQ(read, c.read);
    EXPECT_EQ(reader.ok(), read == fields.size());
    for (size_t i = 0; i < read; ++i) EXPECT_EQ(values[i].number, c.numbers[i]) << i;
    for (size_t i = read; i < values.size(); ++i) EXPECT_EQ(values[i].number, 0xDEADu) << i;
    for (size_t i = 0; i < read; ++i) {
      if (c.types[i] == T::kString) {
        EXPECT_EQ(values[i].text, c.text);
        break;
      }
    }
  }
}

TEST(PtpTextTest, NarrowingKeepsTheLowByteUpToTheFirstZero) {
  EXPECT_EQ(NarrowToText(u"abc"), "abc");
  EXPECT_EQ(NarrowToText(std::u16string{0x00E9, 0x3042}), "\xE9\x42");
  // 0x2F00 is not zero, but its low byte is, and that ends the text before 'b'.
  EXPECT_EQ(NarrowToText(std::u16string{'a', 0x2F00, 'b'}), "a");
  EXPECT_EQ(NarrowToText(u""), "");
}

TEST(PtpTextTest, Utf16ToWideCombinesSurrogates) {
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the cast needs a wchar_t wide enough to hold it.
  EXPECT_EQ(Utf16ToWide(u"A\xD83D\xDE00"), std::wstring(L"A") + static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(Utf16ToWide(std::u16string(1, char16_t{0xD800})), std::wstring(1, L'\uFFFD'));
}

// The DeviceInfo table walks past the variable-length fields before a string.
TEST(DatasetTablesTest, DeviceInfoStringAfterTheArrays) {
  Bytes d = {100, 0, 6, 0, 0, 0, 100, 0};  // versions and extension id
  d.push_back(0);                          // an empty VendorExtensionDesc
  d.insert(d.end(), {0, 0});               // FunctionalMode at byte 9
  // Five arrays of two-byte elements, each a four-byte count and then 2 * n bytes. With ten
  // elements in all they take 40 bytes, from byte 11 to 50, and the differing counts make a wrong
  // step land off the strings.
  for (uint32_t n : {3u, 0u, 1u, 2u, 4u}) {
    d.insert(d.end(), {static_cast<uint8_t>(n), 0, 0, 0});
    d.insert(d.end(), 2 * n, 0x10);
  }
  d = Cat(d, Units({'K', 0}, 2));
  d = Cat(d, Units({'Q', 'X', 0}, 3));
  std::u16string model;
  ASSERT_TRUE(ReadDeviceInfoString(d.data(), d.size(), kDiModel, &model));
  EXPECT_EQ(model, u"QX");
  std::u16string version = u"kept";
  // The block ends right after the model, so the next string has no count byte; the output must
  // keep its old text.
  EXPECT_FALSE(ReadDeviceInfoString(d.data(), d.size(), kDiDeviceVersion, &version));
  EXPECT_EQ(version, u"kept");
  // These two bytes are present in the block, so the refusal comes from the field's type and not
  // from missing data.
  EXPECT_FALSE(ReadDeviceInfoString(d.data(), d.size(), kDiFunctionalMode, &version))
      << "not a string";
}

}  // namespace
}  // namespace ptp
