#include "camera/protocol/ptp_dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"

namespace camera_protocol {
namespace {

using Bytes = std::vector<uint8_t>;

void PutU16(Bytes* b, uint16_t v) { base::PutFixed16(b, v); }
void PutU32(Bytes* b, uint32_t v) { base::PutFixed32(b, v); }
// A PTP string with its terminating zero; empty text is a count of 0.
void PutString(Bytes* b, const std::u16string& text) {
  if (text.empty()) {
    b->push_back(0);
    return;
  }
  b->push_back(static_cast<uint8_t>(text.size() + 1));
  for (char16_t c : text) PutU16(b, c);
  PutU16(b, 0);
}

Bytes DeviceInfo(const std::u16string& vendorDesc, const std::u16string& version) {
  Bytes d;
  PutU16(&d, 100);
  PutU32(&d, 0x00000006);
  PutU16(&d, 100);
  PutString(&d, vendorDesc);
  PutU16(&d, 0);
  const uint32_t lengths[5] = {3, 0, 1, 2, 4};
  for (uint32_t n : lengths) {
    PutU32(&d, n);
    for (uint32_t i = 0; i < n; ++i) PutU16(&d, static_cast<uint16_t>(0x1000 + i));
  }
  PutString(&d, u"KELVOR");
  PutString(&d, u"KELVOR QX90");
  PutString(&d, version);
  PutString(&d, u"SN0001");
  return d;
}

TEST(PtpDatasetTest, IntegersAtAnyAlignment) {
  const uint8_t block[] = {0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xAA};
  const uint8_t* end = block + sizeof block;
  EXPECT_EQ(GetUINT8Value(block, 6, end), 0xAA);
  EXPECT_EQ(GetUINT16Value(block, 0, end), 0x1234);
  EXPECT_EQ(GetUINT32Value(block, 2, end), 0x12345678u);
  const uint8_t odd[] = {0, 0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(GetUINT32Value(odd, 1, odd + sizeof odd), 0x12345678u);
}

TEST(PtpDatasetTest, ValuesOutsideTheBlockReadAsZero) {
  const uint8_t block[] = {1, 2, 3, 4};
  const uint8_t* end = block + sizeof block;
  EXPECT_EQ(GetUINT32Value(block, 1, end), 0u);
  EXPECT_EQ(GetUINT16Value(block, 3, end), 0);
  EXPECT_EQ(GetUINT8Value(block, 4, end), 0);
  EXPECT_EQ(GetUINT8Value(block, -1, end), 0);
  EXPECT_EQ(GetUINT32Value(block, 0x7FFFFFFF, end), 0u);
}

TEST(PtpDatasetTest, ChangeEndian) { EXPECT_EQ(ChangeEndian(0x1234), 0x3412); }

TEST(PtpDatasetTest, StringsValueIsTerminatedAndLeavesNoTrace) {
  Bytes abc;
  PutString(&abc, u"abc");
  ASSERT_EQ(abc[0], 4);
  EXPECT_STREQ(GetStringsValue(abc.data(), 0, abc.data() + abc.size()), "abc");
  Bytes x;
  PutString(&x, u"x");
  EXPECT_STREQ(GetStringsValue(x.data(), 0, x.data() + x.size()), "x");
  Bytes empty;
  PutString(&empty, u"");
  EXPECT_STREQ(GetStringsValue(empty.data(), 0, empty.data() + empty.size()), "");
}

TEST(PtpDatasetTest, StringsValueStaysInsideItsCountAndTheBlock) {
  // Count 2 but the units go on without a zero: only two are read.
  const uint8_t unterminated[] = {2, 'a', 0, 'b', 0, 'c', 0};
  EXPECT_STREQ(GetStringsValue(unterminated, 0, unterminated + sizeof unterminated), "ab");
  // Count 4 but the block ends after two units: no text.
  const uint8_t cut[] = {4, 'a', 0, 'b', 0};
  EXPECT_STREQ(GetStringsValue(cut, 0, cut + sizeof cut), "");
  EXPECT_STREQ(GetStringsValue(cut, 5, cut + sizeof cut), "");
  // 255 units fit the buffer.
  Bytes longest;
  longest.push_back(255);
  for (int i = 0; i < 255; ++i) PutU16(&longest, 'z');
  EXPECT_EQ(std::strlen(GetStringsValue(longest.data(), 0, longest.data() + longest.size())), 255u);
}

TEST(PtpDatasetTest, Utf16ToAsciiKeepsTheLowByte) {
  Bytes units;
  for (uint16_t u : {0x0061, 0x0062, 0x0063, 0x0000}) PutU16(&units, u);
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(Utf16ToAscii(out, units.data(), 0, true, units.data() + units.size()), 3);
  EXPECT_EQ(std::string(out, 4), "abc#") << "no terminator added";
  EXPECT_EQ(Utf16ToAscii(out, units.data(), 4, true, units.data() + units.size()), 4);
  EXPECT_EQ(out[3], '\0') << "an explicit count copies the zero";

  Bytes wide;
  for (uint16_t u : {0x00E9, 0x3042}) PutU16(&wide, u);
  EXPECT_EQ(Utf16ToAscii(out, wide.data(), 2, true, wide.data() + wide.size()), 2);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xE9);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x42);
  // Exchanged bytes: the other byte of each unit.
  EXPECT_EQ(Utf16ToAscii(out, wide.data(), 2, false, wide.data() + wide.size()), 2);
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(out[1]), 0x30);
  // The count never runs past the end.
  EXPECT_EQ(Utf16ToAscii(out, wide.data(), 200, true, wide.data() + 3), 1);
  EXPECT_EQ(CountUtf16(wide.data(), wide.data() + wide.size()), 2);
}

TEST(PtpDatasetTest, DeviceVersionBecomesFirmwareVersion) {
  KCS_DEVICE_INFO info;
  std::memset(&info, 'x', sizeof info);
  Bytes d = DeviceInfo(u"vendor", u"1.30");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "1.30");
  EXPECT_EQ(info.DeviceName[0], 'x') << "DeviceName untouched";
}

TEST(PtpDatasetTest, EmptyVendorDescriptionShiftsTheWalk) {
  Bytes d = DeviceInfo(u"", u"2.01");
  ASSERT_EQ(d[8], 0);
  EXPECT_EQ(GetUINT16Value(d.data(), 9, d.data() + d.size()), 0);    // FunctionalMode
  EXPECT_EQ(GetUINT32Value(d.data(), 11, d.data() + d.size()), 3u);  // OperationsSupported
  KCS_DEVICE_INFO info{};
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "2.01");
}

TEST(PtpDatasetTest, EmptyAndLongDeviceVersions) {
  KCS_DEVICE_INFO info{};
  std::strcpy(info.FirmwareVersion, "9.99");
  Bytes d = DeviceInfo(u"v", u"");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "");

  d = DeviceInfo(u"v", std::u16string(40, u'7'));
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_EQ(std::string(info.FirmwareVersion), std::string(31, '7'));
}

// A dataset cut anywhere before the end of its DeviceVersion leaves the
// record as it was (and, under the sanitizers, reads nothing past the cut).
TEST(PtpDatasetTest, DatasetEndingEarlyLeavesTheRecord) {
  const Bytes d = DeviceInfo(u"vendor", u"1.30");
  Bytes version;
  PutString(&version, u"1.30");
  Bytes serial;
  PutString(&serial, u"SN0001");
  const size_t versionEnd = d.size() - serial.size();
  for (size_t cut = 0; cut < versionEnd; ++cut) {
    Bytes copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
    KCS_DEVICE_INFO info{};
    std::strcpy(info.FirmwareVersion, "old");
    SetDeviceInfoFromDeviceInfoDataset(&info, copy.data(), static_cast<uint32_t>(cut));
    EXPECT_STREQ(info.FirmwareVersion, "old") << "cut at " << cut;
  }
  KCS_DEVICE_INFO info{};
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(versionEnd));
  EXPECT_STREQ(info.FirmwareVersion, "1.30");
}

TEST(PtpDatasetTest, HugeArrayCountsDoNotWrap) {
  Bytes d;
  PutU16(&d, 100);
  PutU32(&d, 6);
  PutU16(&d, 100);
  PutString(&d, u"");
  PutU16(&d, 0);
  PutU32(&d, 0xFFFFFFFFu);  // OperationsSupported claims 4 G elements
  d.resize(200, 0);
  KCS_DEVICE_INFO info{};
  std::strcpy(info.FirmwareVersion, "old");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "old");
}

// Every fixed field at its width and in its order; the Filename follows at 52.
TEST(PtpDatasetTest, ObjectInfoFieldsLandInTheirMembers) {
  Bytes d;
  PutU32(&d, 0x00010001);                            // StorageID
  PutU16(&d, 0x3801);                                // ObjectFormat
  PutU16(&d, 2);                                     // ProtectionStatus
  PutU32(&d, 123456);                                // ObjectCompressedSize
  PutU16(&d, 0x3808);                                // ThumbFormat
  for (uint32_t v = 10; v < 17; ++v) PutU32(&d, v);  // ThumbCompressedSize .. ParentObject
  PutU16(&d, 3);                                     // AssociationType
  PutU32(&d, 20);                                    // AssociationDesc
  PutU32(&d, 21);                                    // SequenceNumber
  PutString(&d, u"IMG_0001.JPG");
  KCS_MTP_OBJECT_INFO_DATA_SET info{};
  int32_t fileNameOffset = 0;
  ASSERT_TRUE(SetObjectInfoFromObjectInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()),
                                                 &fileNameOffset));
  EXPECT_EQ(fileNameOffset, 52);
  EXPECT_EQ(info.StorageID, 0x00010001u);
  EXPECT_EQ(info.ObjectFormat, 0x3801);
  EXPECT_EQ(info.ProtectionStatus, 2);
  EXPECT_EQ(info.ObjectCompressedSize, 123456u);
  EXPECT_EQ(info.ThumbFormat, 0x3808);
  EXPECT_EQ(info.ThumbCompressedSize, 10u);
  EXPECT_EQ(info.ImageBitDepth, 15u);
  EXPECT_EQ(info.ParentObject, 16u);
  EXPECT_EQ(info.AssociationType, 3);
  EXPECT_EQ(info.AssociationDesc, 20u);
  EXPECT_EQ(info.SequenceNumber, 21u);
  EXPECT_STREQ(GetStringsValue(d.data(), fileNameOffset, d.data() + d.size()), "IMG_0001.JPG");
}

// The fixed part and the Filename's count byte must all be there.
TEST(PtpDatasetTest, ObjectInfoEndingBeforeTheFilenameLeavesTheRecord) {
  const Bytes d(53, 0x11);
  for (uint32_t size : {0u, 8u, 51u, 52u}) {
    KCS_MTP_OBJECT_INFO_DATA_SET info{};
    info.StorageID = 7;
    int32_t fileNameOffset = -1;
    EXPECT_FALSE(SetObjectInfoFromObjectInfoDataset(&info, d.data(), size, &fileNameOffset))
        << size;
    EXPECT_EQ(info.StorageID, 7u) << size;
    EXPECT_EQ(fileNameOffset, -1) << size;
  }
  KCS_MTP_OBJECT_INFO_DATA_SET info{};
  int32_t fileNameOffset = -1;
  EXPECT_TRUE(SetObjectInfoFromObjectInfoDataset(&info, d.data(), 53, &fileNameOffset));
  EXPECT_EQ(fileNameOffset, 52);
}

TEST(PtpDatasetTest, ToCharStringsIsBoundedAndTerminated) {
  EXPECT_STREQ(ToCharStrings(L"KELVOR QX90"), "KELVOR QX90");
  const std::wstring longText(400, L'A');
  EXPECT_LE(std::strlen(ToCharStrings(longText.c_str())), 255u);
}

}  // namespace
}  // namespace camera_protocol
