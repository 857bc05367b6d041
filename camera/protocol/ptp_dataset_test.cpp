/*
 * Builds DeviceInfo and ObjectInfo datasets byte by byte and checks what the two readers of
 * ptp_dataset.h store from them. The Put helpers append to a byte vector, DeviceInfo() chains them
 * into a whole dataset, and each test then varies one string, count or length. Records and texts
 * are filled with a marker first where a test must tell "left alone" from "written as empty". The
 * cut-off tests hand over vectors that are exactly as long as the claimed size, so a read past the
 * end leaves the allocation.
 */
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
  // An empty string is the single byte 0, with no terminating zero after it.
  if (text.empty()) {
    b->push_back(0);
    return;
  }
  // The count is in 16-bit units, not bytes, and includes the zero: "1.30" gives a count of 5 and
  // 11 bytes in all. It has to fit one byte, so text may have at most 254 units.
  b->push_back(static_cast<uint8_t>(text.size() + 1));
  for (char16_t c : text) PutU16(b, c);
  PutU16(b, 0);
}

// Puts DeviceVersion next to last. The serial number after it lets a test find where the version
// ends by subtracting the serial's size from the whole.
Bytes DeviceInfo(const std::u16string& vendorDesc, const std::u16string& version) {
  Bytes d;
  PutU16(&d, 100);
  PutU32(&d, 0x00000006);
  PutU16(&d, 100);
  PutString(&d, vendorDesc);
  PutU16(&d, 0);
  // Five arrays of different lengths, one of them empty, so the walk has to use each count: 5
  // counts of 4 bytes and 10 elements of 2 make 60 - 20 = 40 bytes.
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

TEST(PtpDatasetTest, DeviceVersionBecomesFirmwareVersion) {
  KCS_DEVICE_INFO info;
  // With no zero byte in the record beforehand, the string comparison holds only if the reader
  // writes the terminator itself.
  std::memset(&info, 'x', sizeof info);
  Bytes d = DeviceInfo(u"vendor", u"1.30");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "1.30");
  EXPECT_EQ(info.DeviceName[0], 'x') << "DeviceName untouched";
}

TEST(PtpDatasetTest, EmptyVendorDescriptionShiftsTheWalk) {
  Bytes d = DeviceInfo(u"", u"2.01");
  // The description's count sits at 2 + 4 + 2 = 8. Being empty it takes 1 byte where "vendor"
  // takes 15, so everything behind it moves 14 bytes forward.
  ASSERT_EQ(d[8], 0);
  KCS_DEVICE_INFO info{};
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "2.01");
}

TEST(PtpDatasetTest, EmptyAndLongDeviceVersions) {
  KCS_DEVICE_INFO info{};
  // An empty version that is present must overwrite the old text, unlike a version the dataset
  // ends before.
  std::strcpy(info.FirmwareVersion, "9.99");
  Bytes d = DeviceInfo(u"v", u"");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "");

  // 40 characters are cut to the 31 that leave room for the terminating zero.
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
  // The serial takes 1 + 7 * 2 = 15 bytes at the end, so this is the first length that holds the
  // whole version.
  const size_t versionEnd = d.size() - serial.size();
  for (size_t cut = 0; cut < versionEnd; ++cut) {
    // A copy of exactly the cut length rather than a shorter size over the full data, so that
    // reading too far is an error the sanitizers can see.
    Bytes copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(cut));
    KCS_DEVICE_INFO info{};
    std::strcpy(info.FirmwareVersion, "old");
    SetDeviceInfoFromDeviceInfoDataset(&info, copy.data(), static_cast<uint32_t>(cut));
    EXPECT_STREQ(info.FirmwareVersion, "old") << "cut at " << cut;
  }
  KCS_DEVICE_INFO info{};
  // The boundary from the other side: a dataset that stops right after the version is enough,
  // although its serial is gone.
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
  // At 2 bytes an element the array length is 0x1FFFFFFFE, which in 32 bits becomes 0xFFFFFFFE.
  // Added to a 32-bit position that would step 2 bytes back instead of running past the end.
  PutU32(&d, 0xFFFFFFFFu);  // OperationsSupported claims 4 G elements
  d.resize(200, 0);
  KCS_DEVICE_INFO info{};
  std::strcpy(info.FirmwareVersion, "old");
  SetDeviceInfoFromDeviceInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()));
  EXPECT_STREQ(info.FirmwareVersion, "old");
}

// Every fixed field at its width and in its order; the strings follow at 52.
TEST(PtpDatasetTest, ObjectInfoFieldsLandInTheirMembers) {
  Bytes d;
  PutU32(&d, 0x00010001);                            // StorageID
  PutU16(&d, 0x3801);                                // ObjectFormat
  PutU16(&d, 2);                                     // ProtectionStatus
  PutU32(&d, 123456);                                // ObjectCompressedSize
  PutU16(&d, 0x3808);                                // ThumbFormat
  // Consecutive values make a skipped or swapped member show: the sixth, ImageBitDepth, must read
  // 15 and the seventh, ParentObject, 16.
  for (uint32_t v = 10; v < 17; ++v) PutU32(&d, v);  // ThumbCompressedSize .. ParentObject
  PutU16(&d, 3);                                     // AssociationType
  PutU32(&d, 20);                                    // AssociationDesc
  PutU32(&d, 21);                                    // SequenceNumber
  // 14 bytes up to ThumbFormat, 28 for the seven words and 10 for the last three fields.
  ASSERT_EQ(d.size(), 52u);
  PutString(&d, u"IMG_0001.JPG");
  PutString(&d, u"20260105T101500");
  KCS_MTP_OBJECT_INFO_DATA_SET info{};
  ObjectInfoText text;
  ASSERT_TRUE(
      SetObjectInfoFromObjectInfoDataset(&info, d.data(), static_cast<uint32_t>(d.size()), &text));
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
  EXPECT_EQ(text.fileName, "IMG_0001.JPG");
  EXPECT_EQ(text.captureDate, "20260105T101500");
}

// The fixed part and the Filename's count byte must all be there; a string
// the dataset ends inside reads as empty text, and so do those after it.
TEST(PtpDatasetTest, ObjectInfoEndingEarly) {
  // With every byte 0x11 StorageID reads 0x11111111 whatever the byte order, which is easy to tell
  // from the marker 7 set below.
  Bytes d(52, 0x11);
  PutString(&d, u"AB.JPG");
  // 52 + 1 + 7 * 2 = 67; the date adds 1 + 5 * 2 for a total of 78.
  const size_t nameEnd = d.size();
  PutString(&d, u"2026");
  // The sizes sit on both sides of each boundary: 52 lacks the Filename's count and 53 has nothing
  // else of it, 66 is one byte short of the name, and 68 holds the date's count without its
  // characters.
  const struct {
    size_t size;
    bool read;
    const char* name;
    const char* date;
  } cases[] = {{0, false, "", ""},
               {8, false, "", ""},
               {51, false, "", ""},
               {52, false, "", ""},
               {53, true, "", ""},
               {nameEnd - 1, true, "", ""},
               {nameEnd, true, "AB.JPG", ""},
               {nameEnd + 1, true, "AB.JPG", ""},
               {d.size(), true, "AB.JPG", "2026"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes block(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(c.size));
    KCS_MTP_OBJECT_INFO_DATA_SET info{};
    info.StorageID = 7;
    // A refused dataset must keep "old", while an accepted one with a cut string must replace it
    // with empty text.
    ObjectInfoText text{"old", "old"};
    ASSERT_EQ(SetObjectInfoFromObjectInfoDataset(&info, block.data(),
                                                 static_cast<uint32_t>(block.size()), &text),
              c.read);
    EXPECT_EQ(info.StorageID, c.read ? 0x11111111u : 7u);
    EXPECT_EQ(text.fileName, c.read ? c.name : "old");
    EXPECT_EQ(text.captureDate, c.read ? c.date : "old");
  }
}

}  // namespace
}  // namespace camera_protocol
