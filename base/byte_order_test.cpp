/*
 * Checks the byte-order helpers from three sides: where each byte lands in memory, whether Get
 * gives back what Put appended, and how Get treats input that is too short. The tests share no
 * state, as each works on a local buffer.
 */
#include "base/byte_order.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteOrderTest, EncodesLeastSignificantByteFirst) {
  uint8_t b[8];
  base::EncodeFixed16(b, 0x1234);
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  // The outer bytes differ, 0x01 and 0x80, so a reversed order fails at both ends.
  base::EncodeFixed32(b, 0x80000001u);
  EXPECT_EQ(b[0], 0x01);
  EXPECT_EQ(b[3], 0x80);
  base::EncodeFixed64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(b[7], 0x01);
}

TEST(ByteOrderTest, RoundTripsEveryWidthAtTheExtremes) {
  for (uint64_t v :
       {0ull, 1ull, 0x7fffffffffffffffull, 0xffffffffffffffffull, 0x8000000000000000ull}) {
    std::vector<uint8_t> out;
    // The casts keep the low bits: 0x8000000000000000 becomes 0 in the two narrow widths.
    base::PutFixed16(&out, static_cast<uint16_t>(v));
    base::PutFixed32(&out, static_cast<uint32_t>(v));
    base::PutFixed64(&out, v);
    // 2 + 4 + 8 bytes, so nothing pads the unaligned fields.
    ASSERT_EQ(out.size(), 14u);
    const uint8_t* p = out.data();
    const uint8_t* limit = p + out.size();
    uint16_t a;
    uint32_t b;
    uint64_t c;
    ASSERT_TRUE(base::GetFixed16(&p, limit, &a));
    ASSERT_TRUE(base::GetFixed32(&p, limit, &b));
    ASSERT_TRUE(base::GetFixed64(&p, limit, &c));
    EXPECT_EQ(a, static_cast<uint16_t>(v));
    EXPECT_EQ(b, static_cast<uint32_t>(v));
    EXPECT_EQ(c, v);
    EXPECT_EQ(p, limit);
  }
}

TEST(ByteOrderTest, GetNeverReadsPastTheLimit) {
  // Each read is short by one byte: nothing is read and the cursor stays.
  const uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  const uint8_t* p = bytes;
  // No read of these bytes could yield 9, so a changed value would show.
  uint16_t a = 9;
  uint32_t b = 9;
  uint64_t c = 9;
  EXPECT_FALSE(base::GetFixed16(&p, bytes + 1, &a));
  EXPECT_FALSE(base::GetFixed32(&p, bytes + 3, &b));
  EXPECT_FALSE(base::GetFixed64(&p, bytes + 7, &c));
  EXPECT_EQ(p, bytes);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(c, 9u);
}

}  // namespace
