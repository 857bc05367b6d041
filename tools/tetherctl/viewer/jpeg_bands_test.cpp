#include "tools/tetherctl/viewer/jpeg_bands.h"

#include <gtest/gtest.h>

// clang-format off: jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "tools/tetherctl/viewer/preview.h"

namespace viewer {
namespace {

struct Shape {
  int width;
  int height;
  int components;  // 1 (grayscale) or 3 (YCbCr)
  int h;           // the luma's sampling factors; chroma is 1x1
  int v;
  int restartMcus;  // 0: no restart interval
  bool progressive = false;
};

// Noise over gradients, which gives the entropy coder real work, as libjpeg
// writes it with the shape's sampling and restart interval.
std::vector<uint8_t> Encode(const Shape& s) {
  std::vector<uint8_t> pixels(static_cast<size_t>(s.width) * s.height * s.components);
  std::mt19937 random(3);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const size_t x = i / s.components % s.width;
    pixels[i] = static_cast<uint8_t>(x * 255 / s.width / 2 + random() % 100);
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr errors{};
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(s.width);
  c.image_height = static_cast<JDIMENSION>(s.height);
  c.input_components = s.components;
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = s.h;
  c.comp_info[0].v_samp_factor = s.v;
  c.restart_interval = static_cast<unsigned>(s.restartMcus);
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(c.next_scanline) * s.width * s.components];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

// The offsets of the scan's restart markers.
std::vector<size_t> Markers(const std::vector<uint8_t>& jpeg) {
  std::vector<size_t> at;
  for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) at.push_back(i);
  }
  return at;
}

// One decode on one thread against the banded decode on four: the same size
// and the same pixels, and whether bands were used at all.
void ExpectSamePixels(const std::vector<uint8_t>& jpeg, int side, bool wantBands,
                      const std::string& label) {
  Decoded whole;
  Decoded banded;
  const bool wholeOk = DecodeScaled(jpeg.data(), jpeg.size(), side, &whole, 1);
  ASSERT_EQ(DecodeScaled(jpeg.data(), jpeg.size(), side, &banded, 4), wholeOk) << label;
  if (!wholeOk) return;
  EXPECT_EQ(banded.bands > 1, wantBands) << label << ": " << banded.bands << " bands";
  ASSERT_EQ(banded.width, whole.width) << label;
  ASSERT_EQ(banded.height, whole.height) << label;
  EXPECT_EQ(std::memcmp(banded.rgb.get(), whole.rgb.get(),
                        static_cast<size_t>(whole.width) * whole.height * 3),
            0)
      << label;
}

TEST(JpegBands, BandedDecodeGivesTheWholeDecodesPixels) {
  struct Case {
    const char* label;
    Shape shape;
    int side;
    bool banded;
  } cases[] = {
      {"4:2:0, a restart each row, 1/4", {1600, 1200, 3, 2, 2, 100}, 400, true},
      {"4:2:0, whole scale: its upsampling spans bands", {1600, 1200, 3, 2, 2, 100}, 1600, false},
      {"4:4:4, whole scale", {1200, 1000, 3, 1, 1, 150}, 1200, true},
      {"4:2:0, 7/8", {1600, 1200, 3, 2, 2, 100}, 1400, true},
      {"4:2:2, odd size, two rows an interval", {1601, 1199, 3, 2, 1, 202}, 400, true},
      {"4:4:4, odd size", {1201, 1003, 3, 1, 1, 151}, 300, true},
      {"grayscale, odd size", {1603, 1201, 1, 1, 1, 201}, 400, true},
      {"restarts on every third row only", {1600, 1200, 3, 2, 2, 75}, 400, true},
      {"restarts never on a row boundary", {1600, 1200, 3, 2, 2, 99}, 400, false},
      {"no restart interval", {1600, 1200, 3, 2, 2, 0}, 400, false},
      {"progressive", {1600, 1200, 3, 2, 2, 100, true}, 400, false},
  };
  for (const Case& c : cases) {
    ExpectSamePixels(Encode(c.shape), c.side, c.banded, c.label);
  }
}

// One scratch through decodes of files larger and smaller than the last:
// each gives the pixels of a decode with buffers of its own, a damaged file
// among them too (its bands' leftovers must not reach the next file).
TEST(JpegBands, ReusedBuffersGiveEachFilesOwnPixels) {
  const std::vector<uint8_t> large = Encode({1600, 1200, 3, 2, 2, 100});
  const std::vector<uint8_t> small = Encode({1201, 1003, 3, 1, 1, 151});
  const std::vector<uint8_t> cut(large.begin(), large.begin() + Markers(large)[25] + 7);
  DecodeScratch scratch;
  for (const auto& [label, jpeg] : {std::pair{"large", large},
                                    {"smaller", small},
                                    {"cut short", cut},
                                    {"large again", large},
                                    {"small again", small}}) {
    Decoded own;
    Decoded reused;
    ASSERT_TRUE(DecodeScaled(jpeg.data(), jpeg.size(), 400, &own, 4)) << label;
    ASSERT_TRUE(DecodeScaled(jpeg.data(), jpeg.size(), 400, &reused, 4, &scratch)) << label;
    ASSERT_EQ(reused.width, own.width) << label;
    ASSERT_EQ(reused.height, own.height) << label;
    EXPECT_EQ(reused.bands, own.bands) << label;
    EXPECT_EQ(std::memcmp(reused.rgb.get(), own.rgb.get(),
                          static_cast<size_t>(own.width) * own.height * 3),
              0)
        << label;
  }
  EXPECT_GE(scratch.Bytes(), large.size());
  scratch.Release();
  EXPECT_EQ(scratch.Bytes(), 0u);
}

// A damaged file decodes as one decode would decode it: a band that
// complains sends the file back to the whole decode.
TEST(JpegBands, ADamagedFileFallsBackToOneDecode) {
  const std::vector<uint8_t> good = Encode({1600, 1200, 3, 2, 2, 100});
  const std::vector<size_t> markers = Markers(good);
  ASSERT_GT(markers.size(), 40u);

  std::vector<uint8_t> badCode = good;  // all ones: no Huffman code
  for (size_t i = markers[30] + 10; i < markers[30] + 200; i += 2) {
    badCode[i] = 0xFF;
    badCode[i + 1] = 0x00;
  }
  std::vector<uint8_t> outOfOrder = good;
  outOfOrder[markers[20] + 1] = 0xD0 + (outOfOrder[markers[20] + 1] - 0xD0 + 3) % 8;
  std::vector<uint8_t> missing = good;  // one marker read as a stuffed 0xFF
  missing[markers[20] + 1] = 0x00;
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + markers[25] + 7);
  std::vector<uint8_t> stranger = good;  // a table inside the scan
  stranger[markers[20] + 1] = 0xC4;

  for (const auto& [label, jpeg] : {std::pair{"a bad Huffman code", badCode},
                                    {"a marker out of order", outOfOrder},
                                    {"a marker missing", missing},
                                    {"the file cut short", truncated},
                                    {"another marker inside the scan", stranger}}) {
    ExpectSamePixels(jpeg, 400, false, label);
  }
}

// A scan of megabytes is searched for its markers in parts at once, which
// must find what one search from the start finds: every marker, the end at
// EOI and not at what follows it, and the same faults, wherever they fall.
TEST(JpegBands, AScanSearchedInPartsIsPlannedAsAWholeSearch) {
  const std::vector<uint8_t> good = Encode({3000, 2400, 3, 2, 2, 188});
  const std::vector<size_t> markers = Markers(good);
  ASSERT_GT(good.size(), 4u << 20);
  JpegBands plan;
  ASSERT_TRUE(PlanJpegBands(good.data(), good.size(), 4, 0, &plan));
  EXPECT_EQ(plan.markers, markers);
  EXPECT_EQ(plan.bands.size(), 4u);

  const size_t late = markers[markers.size() * 3 / 4 + 1];
  std::vector<uint8_t> outOfOrder = good;
  outOfOrder[late + 1] = 0xD0 + (outOfOrder[late + 1] - 0xD0 + 3) % 8;
  std::vector<uint8_t> stranger = good;
  stranger[late + 1] = 0xC4;
  const std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<ptrdiff_t>(late));
  std::vector<uint8_t> endsInFF = truncated;
  endsInFF.back() = 0xFF;
  std::vector<uint8_t> trailed = good;  // another JPEG, restarts and all, after EOI
  trailed.insert(trailed.end(), good.begin(), good.begin() + static_cast<ptrdiff_t>(late));
  for (const auto& [label, jpeg, banded] : {std::tuple{"a marker out of order", outOfOrder, false},
                                            {"another marker inside the scan", stranger, false},
                                            {"the file cut short", truncated, false},
                                            {"a 0xFF last", endsInFF, false},
                                            {"data after the end", trailed, true}}) {
    EXPECT_EQ(PlanJpegBands(jpeg.data(), jpeg.size(), 4, 0, &plan), banded) << label;
    if (banded) {
      EXPECT_EQ(plan.markers, markers) << label;
    }
  }
  ExpectSamePixels(trailed, 750, true, "data after the end");
}

// Strips encoded at once and joined decode to the pixels of one encode, and
// the joined file, restarting at each strip, splits into bands again.
TEST(JpegBands, StripsEncodedAtOnceDecodeAsOneEncode) {
  struct Case {
    int width, height, threads;
  } cases[] = {{1760, 1172, 8}, {1001, 333, 3}, {64, 20, 4}, {7, 5, 4}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::vector<uint8_t> source = Encode({c.width, c.height, 3, 1, 1, 0});
    Decoded pixels;
    ASSERT_TRUE(DecodeScaled(source.data(), source.size(), c.width, &pixels)) << label;
    std::string one;
    std::string joined;
    ASSERT_TRUE(EncodeJpeg(pixels, 88, &one));
    ASSERT_TRUE(EncodeJpeg(pixels, 88, &joined, c.threads));
    Decoded fromOne;
    Decoded fromJoined;
    const auto* oneData = reinterpret_cast<const uint8_t*>(one.data());
    const auto* joinedData = reinterpret_cast<const uint8_t*>(joined.data());
    ASSERT_TRUE(DecodeScaled(oneData, one.size(), c.width, &fromOne)) << label;
    ASSERT_TRUE(DecodeScaled(joinedData, joined.size(), c.width, &fromJoined)) << label;
    EXPECT_EQ(std::memcmp(fromOne.rgb.get(), fromJoined.rgb.get(),
                          static_cast<size_t>(c.width) * c.height * 3),
              0)
        << label;
    JpegBands plan;
    EXPECT_EQ(PlanJpegBands(joinedData, joined.size(), c.threads, 0, &plan), c.height > 16)
        << label;
  }
}

// Every prefix of a file is planned from its own bytes only (under
// AddressSanitizer, a read past one of these exact buffers stops the test).
TEST(JpegBands, PlansReadNothingPastTheEnd) {
  const std::vector<uint8_t> jpeg = Encode({160, 120, 3, 2, 2, 10});
  JpegBands plan;
  ASSERT_TRUE(PlanJpegBands(jpeg.data(), jpeg.size(), 4, 0, &plan));
  EXPECT_EQ(plan.bands.size(), 4u);
  EXPECT_EQ(plan.bands.back().firstRow + plan.bands.back().rows, 120);
  for (size_t n = 0; n < jpeg.size(); ++n) {
    const std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(PlanJpegBands(cut.data(), cut.size(), 4, 0, &plan)) << n;
  }
}

}  // namespace
}  // namespace viewer
