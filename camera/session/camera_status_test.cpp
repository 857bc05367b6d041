/*
 * Writes single words into an otherwise zero condition block and checks the status decoded from
 * it, both through SetCameraStatusBy and through the session's callback. Both ways write the same
 * record, the session's m_CameraStatus, so the tests can mix them and compare the whole record
 * before and after.
 */
#include "camera/session/camera_status.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "camera/session/session_internal.h"
#include "camera/session/session_test_support.h"

namespace camera_session {
namespace {

using Block = std::vector<uint8_t>;

// The offset is in bytes and the word takes four, so offset + 4 must not exceed the block's size;
// nothing here checks it.
void Put(Block* b, size_t offset, uint32_t value) {
  base::EncodeFixed32(b->data() + offset, value);
}

// The default is the shortest block the decoder accepts, 496 bytes, whose last word starts at 492.
Block Condition(uint32_t size = kConditionBlockMinBytes) { return Block(size, 0); }

class CameraStatusTest : public ::testing::Test {
 protected:
  // A fresh session for every test; the decoder writes its status record.
  platform::SystemClock clock_;
  // Declared before session_, which is constructed with the clock and the listener: members are
  // built in this order and destroyed in reverse.
  session_test::Recorder listener_;
  SessionState session_{nullptr, clock_, listener_, {}};
  KCS_CAMERA_STATUS& m_CameraStatus = session_.m_CameraStatus;
};

// Each word gets a value of its own, so a field read from a neighbouring offset shows. The drive
// mode at 492 is the block's last word.
TEST_F(CameraStatusTest, EveryWordLandsInItsField) {
  Block b = Condition();
  Put(&b, 32, 1);
  Put(&b, 36, 0x80000123);
  Put(&b, 120, 8);
  Put(&b, 184, 9);
  Put(&b, 196, 7);
  Put(&b, 272, 1);
  Put(&b, 276, 250);
  Put(&b, 280, 56);
  Put(&b, 312, 3200);
  Put(&b, 492, 5);
  ASSERT_TRUE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()), &m_CameraStatus));
  const KCS_CAMERA_STATUS& s = m_CameraStatus;
  EXPECT_TRUE(s.IsObjectCreated);
  EXPECT_EQ(s.PtpObjectHandleID, 0x80000123u);
  EXPECT_STREQ(s.WhiteBalance, "Flasd");
  EXPECT_EQ(s.ExposureMode, 9u);
  EXPECT_EQ(s.ReleaseOption, 7u);
  EXPECT_EQ(s.ShutterSpeedNumerator, 1u);
  EXPECT_EQ(s.ShutterSpeedDenominator, 250u);
  EXPECT_EQ(s.Aperture, 56u);
  EXPECT_EQ(s.IsoSpeed, 3200u);
  EXPECT_EQ(s.DriveMode, 5u);
  EXPECT_FALSE(s.IsSaveRawAndJpegMode);
}

TEST_F(CameraStatusTest, CreatedObjectOnlyForExactlyOne) {
  // 2 and 0xFFFFFFFF would pass a test for nonzero, and 0x101 one that looks at the low byte
  // alone.
  const struct {
    uint32_t word;
    bool created;
  } cases[] = {{0, false}, {1, true}, {2, false}, {0x00000101, false}, {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    Block b = Condition();
    Put(&b, 32, c.word);
    ASSERT_TRUE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()), &m_CameraStatus));
    EXPECT_EQ(m_CameraStatus.IsObjectCreated, c.created) << c.word;
  }
}

TEST_F(CameraStatusTest, WhiteBalanceTable) {
  // Codes 0 to 17 have texts of their own. 18, the first beyond them, and 0xFFFFFFFF both read
  // "Auto", so a code past the table must not be used as an index.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "AWB"},          {1, "Daylight"},     {2, "Shade"},        {3, "Cloudy"},
               {4, "FL-D-C"},       {5, "FL-D-W"},       {6, "FL-D-CW"},      {7, "Tungsten"},
               {8, "Flasd"},        {9, "MWB1"},         {10, "MWB2"},        {11, "MWB3"},
               {12, "Color Temp1"}, {13, "Color Temp2"}, {14, "Color Temp3"}, {15, "FL-D-WW"},
               {16, "CTE"},         {17, "Multi AWB"},   {18, "Auto"},        {0xFFFFFFFF, "Auto"}};
  for (const auto& c : cases) {
    Block b = Condition();
    Put(&b, 120, c.code);
    ASSERT_TRUE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()), &m_CameraStatus));
    EXPECT_STREQ(m_CameraStatus.WhiteBalance, c.text) << c.code;
  }
}

TEST_F(CameraStatusTest, RawPlusJpegRule) {
  // The true rows hold either a 0 paired with 1 or 2, in either order, or a 3 or 4. Two equal
  // words of 0, 1 or 2, and the pair 1 and 2, do not count.
  const struct {
    uint32_t a, b;
    bool raw;
  } cases[] = {{0, 1, true},  {2, 0, true},  {1, 0, true},  {0, 2, true},  {3, 9, true},
               {9, 4, true},  {4, 4, true},  {1, 2, false}, {0, 0, false}, {1, 1, false},
               {2, 2, false}, {5, 0, false}, {0, 5, false}, {9, 9, false}};
  for (const auto& c : cases) {
    Block b = Condition();
    Put(&b, 464, c.a);
    Put(&b, 468, c.b);
    // The rule is reached by two functions that decode separately, and both must agree on each
    // row.
    EXPECT_EQ(IsRawPlusCaptrueMode(b.data(), static_cast<uint32_t>(b.size())), c.raw)
        << c.a << "," << c.b;
    ASSERT_TRUE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()), &m_CameraStatus));
    EXPECT_EQ(m_CameraStatus.IsSaveRawAndJpegMode, c.raw);
  }
}

TEST_F(CameraStatusTest, ShortBlockKeepsThePreviousStatus) {
  Block b = Condition();
  Put(&b, 312, 800);
  Put(&b, 120, 3);
  ASSERT_TRUE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()), &m_CameraStatus));
  const KCS_CAMERA_STATUS before = m_CameraStatus;
  // 495 is one byte short of the minimum. Comparing the whole record catches a decoder that fills
  // some fields before it gives up.
  for (uint32_t size : {0u, 4u, 495u}) {
    Block shortBlock = Condition(size);
    EXPECT_FALSE(SetCameraStatusBy(shortBlock.data(), size, &m_CameraStatus));
    session_.ReceivedGetAllConditionDataBlockCallback(shortBlock.data(), size);
    EXPECT_EQ(std::memcmp(&m_CameraStatus, &before, sizeof before), 0) << size;
  }
  // A null block is refused even when the size given with it would do.
  EXPECT_FALSE(SetCameraStatusBy(nullptr, 496, &m_CameraStatus));
}

TEST_F(CameraStatusTest, SameBlockTwiceGivesTheSameStatus) {
  // Longer than the minimum: 600 bytes are accepted like 496.
  Block b = Condition(600);
  Put(&b, 32, 1);
  Put(&b, 36, 77);
  Put(&b, 464, 3);
  session_.ReceivedGetAllConditionDataBlockCallback(b.data(), static_cast<uint32_t>(b.size()));
  const KCS_CAMERA_STATUS first = m_CameraStatus;
  session_.ReceivedGetAllConditionDataBlockCallback(b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(std::memcmp(&m_CameraStatus, &first, sizeof first), 0);
  EXPECT_TRUE(first.IsSaveRawAndJpegMode);
}

}  // namespace
}  // namespace camera_session
