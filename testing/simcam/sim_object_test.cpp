// The generated files: well-formed JPEG marker structure at any size, and
// the same bytes for the same handle whatever the read pattern.
#include "testing/simcam/sim_object.h"

#include <gtest/gtest.h>

namespace simcam {
namespace {

// Walks SOI, the marker segments up to SOS, the entropy-coded data with its
// restart markers in order, one per row of blocks after the first, and EOI;
// returns the offset just past EOI, or 0 when the structure is broken.
size_t WalkJpeg(const std::vector<uint8_t>& f, uint32_t height) {
  if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return 0;
  size_t p = 2;
  for (;;) {
    if (p + 4 > f.size() || f[p] != 0xFF) return 0;
    uint8_t marker = f[p + 1];
    size_t length = static_cast<size_t>(f[p + 2]) << 8 | f[p + 3];
    if (length < 2 || p + 2 + length > f.size()) return 0;
    p += 2 + length;
    if (marker == 0xDA) break;
  }
  uint32_t restarts = 0;
  for (; p + 1 < f.size(); ++p) {
    if (f[p] != 0xFF) continue;
    if (f[p + 1] == 0x00) continue;
    if (f[p + 1] == 0xD0 + restarts % 8) {
      ++restarts;
      continue;
    }
    return f[p + 1] == 0xD9 && restarts + 1 == height / 8 ? p + 2 : 0;
  }
  return 0;
}

TEST(SimObjectTest, JpegHasExactSizeAndValidStructure) {
  // Sizes around the 65537-byte COM segment boundaries exercise the split
  // of the last segments and the few bytes that go after EOI.
  const uint32_t base = 200000;
  for (uint32_t extra : {0u, 1u, 2u, 3u, 4u, 5u, 65537u, 65538u, 65539u, 65540u, 65541u}) {
    uint32_t bytes = base + extra;
    auto o = SimObject::MakeJpeg(0x10001, 3, bytes, "DSC00003.JPG");
    auto all = o->AllBytes();
    ASSERT_EQ(all.size(), bytes);
    size_t end = WalkJpeg(all, o->pixelHeight());
    ASSERT_NE(end, 0u) << bytes;
    EXPECT_LE(all.size() - end, 3u) << bytes;
  }
  for (uint32_t small : {0u, 100u, 700u, 5000u}) {
    auto o = SimObject::MakeJpeg(1, 12, small, "x");
    auto all = o->AllBytes();
    EXPECT_NE(WalkJpeg(all, o->pixelHeight()), 0u) << small;
    EXPECT_GE(all.size(), small);
  }
}

TEST(SimObjectTest, ReadsAtAnyOffsetAgreeAndHandlesDiffer) {
  auto o = SimObject::MakeJpeg(0x10002, 9, 300001, "b");
  auto all = o->AllBytes();
  std::vector<uint8_t> pieces(all.size());
  size_t step = 1;
  for (size_t off = 0; off < pieces.size(); off += step, step = step * 3 % 70001 + 1) {
    size_t n = std::min(step, pieces.size() - off);
    o->Read(off, pieces.data() + off, n);
  }
  EXPECT_EQ(pieces, all);
  EXPECT_EQ(SimObject::MakeJpeg(0x10002, 9, 300001, "b")->AllBytes(), all);
  EXPECT_NE(SimObject::MakeJpeg(0x10003, 9, 300001, "b")->AllBytes(), all);

  auto raw = SimObject::MakeRaw(0x10004, 9, 5000, "c.KRW");
  EXPECT_EQ(raw->format(), kFormatRaw);
  auto rawBytes = raw->AllBytes();
  ASSERT_EQ(rawBytes.size(), 5000u);
  EXPECT_EQ(rawBytes[0], 'I');
  EXPECT_EQ(rawBytes[2], 0x2A);
}

}  // namespace
}  // namespace simcam
