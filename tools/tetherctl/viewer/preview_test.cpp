/*
 * Exercises the JPEG pipeline from scaled decode through shrinking and histogram to the cached
 * pieces, then the rating sidecar. Pictures are made in memory by encoding one flat colour, so a
 * failing EncodeJpeg shows up in the picture tests as well. Expected sizes follow from eighths of
 * the full size. The PreviewMaker and sidecar tests work in fresh directories under /tmp, which
 * they remove as their last step.
 */
#include "tools/tetherctl/viewer/preview.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/tetherctl/viewer/xmp_sidecar.h"

namespace viewer {
namespace {

std::string Jpeg(int width, int height) {
  Decoded pixels;
  pixels.width = width;
  pixels.height = height;
  pixels.rgb = std::make_unique<uint8_t[]>(static_cast<size_t>(width) * height * 3);
  // Bytes run red, green, blue, so every pixel is (250, 10, 10): one flat red whose histogram peak
  // and averages are known beforehand.
  for (int i = 0; i < width * height * 3; ++i)
    pixels.rgb[i] = static_cast<uint8_t>(i % 3 == 0 ? 250 : 10);
  std::string jpeg;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(EncodeJpeg(pixels, 90, &jpeg));
  return jpeg;
}

// Borrows the string's buffer: the string must outlive the pointer, so callers keep the JPEG in a
// local.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The largest of libjpeg-turbo's scales that fits, both sides.
TEST(Preview, DecodesAtTheLargestScaleThatFits) {
  // For 4000 x 3000, 4/8 would give 2000, over 1920, so 3/8 gives 1500 x 1125. For 3000 x 4000,
  // 1/8 is 375 x 500: the result may exceed the side asked for.
  struct Case {
    int width, height, side, wantWidth, wantHeight;
  } cases[] = {
      {4000, 3000, 1920, 1500, 1125},  // 3/8
      {1600, 1200, 1920, 1600, 1200},  // whole
      {3000, 4000, 240, 375, 500},     // even 1/8 is over: the smallest
      {640, 480, 1, 80, 60},           // the histogram's smallest scale
  };
  for (const Case& c : cases) {
    const std::string jpeg = Jpeg(c.width, c.height);
    Decoded out;
    ASSERT_TRUE(DecodeScaled(Data(jpeg), jpeg.size(), c.side, &out));
    EXPECT_EQ(out.width, c.wantWidth) << c.width;
    EXPECT_EQ(out.height, c.wantHeight) << c.width;
    // The full size is that of the JPEG itself, whatever scale was decoded.
    EXPECT_EQ(out.fullWidth, c.width);
  }
}

TEST(Preview, RefusesWhatIsNoJpegAndReadsOnlyToTheEnd) {
  const std::string jpeg = Jpeg(64, 48);
  Decoded out;
  EXPECT_FALSE(DecodeScaled(Data(jpeg), 10, 1920, &out));
  // A JPEG starts with FF D8; a run of FF bytes has the first half of that marker and never the
  // second.
  const std::string junk(1000, '\xFF');
  EXPECT_FALSE(DecodeScaled(Data(junk), junk.size(), 1920, &out));
  // A truncated scan still shows what it has.
  EXPECT_TRUE(DecodeScaled(Data(jpeg), jpeg.size() - 20, 1920, &out));
}

TEST(Preview, HistogramCountsEveryPixelPerChannel) {
  const std::string jpeg = Jpeg(64, 48);
  Decoded out;
  // A side of 1 forces the 1/8 scale: 64 x 48 becomes 8 x 6, so each channel must sum to 48.
  ASSERT_TRUE(DecodeScaled(Data(jpeg), jpeg.size(), 1, &out));
  const Histogram h = MakeHistogram(out);
  for (const auto& channel : h) {
    uint64_t sum = 0;
    for (uint32_t n : channel) sum += n;
    EXPECT_EQ(sum, static_cast<uint64_t>(out.width) * out.height);
  }
  size_t redTop = 0;
  // Finds the fullest red bin, the lower one on a tie. JPEG is lossy, so the peak is only required
  // to be above 200, not exactly at 250.
  for (size_t i = 0; i < 256; ++i) redTop = h[0][i] > h[0][redTop] ? i : redTop;
  EXPECT_GT(redTop, 200u);
}

TEST(Preview, ShrinkAveragesSquaresToFit) {
  const std::string jpeg = Jpeg(1792, 1344);
  Decoded view;
  ASSERT_TRUE(DecodeScaled(Data(jpeg), jpeg.size(), kViewSide, &view));
  const Decoded thumb = Shrink(view, kThumbSide);
  // 224 x 168 is 1792 x 1344 divided by 8 on both sides, so the proportions hold; fullWidth still
  // tells the original's size.
  EXPECT_EQ(thumb.width, 224);
  EXPECT_EQ(thumb.height, 168);
  EXPECT_EQ(thumb.fullWidth, 1792);
  EXPECT_GT(thumb.rgb[0], 200);  // the red stays red
  EXPECT_LT(thumb.rgb[1], 60);
}

TEST(PreviewMaker, OneFileGivesTheViewTheStripAndTheHistogram) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer to
  // a literal.
  char dir[] = "/tmp/tk_preview_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/a.jpg";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // maker reads it.
  std::ofstream(path, std::ios::binary) << Jpeg(2400, 1600);
  std::ofstream(std::string(dir) + "/junk.jpg") << "not a picture";
  PreviewMaker maker(1 << 20);
  for (const char* kind : {"thumb", "view", "histogram"}) {
    auto made = maker.Get(1, path, kind);
    ASSERT_TRUE(made) << kind;
    Decoded out;
    if (std::string(kind) != "histogram") {
      // 4096 is larger than either piece, so each decodes whole and out.width is the piece's own
      // width.
      ASSERT_TRUE(DecodeScaled(Data(*made), made->size(), 4096, &out)) << kind;
      // 2400 at 6/8 is 1800 for the view; the strip's 225 is an eighth of that.
      EXPECT_EQ(out.width, std::string(kind) == "view" ? 1800 : 225) << kind;
    } else {
      // rfind with position 0 can only match at the start, so this is a prefix test. The size
      // given is the original's, not the decoded one.
      EXPECT_EQ(made->rfind("{\"width\":2400,\"height\":1600,\"bins\":[[", 0), 0u);
    }
  }
  EXPECT_GT(maker.CachedBytes(), 0u);
  // Fresh ids, so nothing cached for id 1 can answer for these files.
  EXPECT_FALSE(maker.Get(2, std::string(dir) + "/junk.jpg", "view"));
  EXPECT_FALSE(maker.Get(3, std::string(dir) + "/missing.jpg", "view"));
  std::filesystem::remove_all(dir);
}

TEST(PreviewCache, StaysWithinItsBudgetDroppingTheLeastRecent) {
  PreviewCache cache(100);
  // Two pieces of 40 bytes fit in 100; a third would make 120, so one has to go.
  auto piece = [](char c) { return std::make_shared<const std::string>(40, c); };
  cache.Put("a", piece('a'));
  cache.Put("b", piece('b'));
  // A lookup counts as use: without it a would be the oldest and would go in place of b.
  EXPECT_TRUE(cache.Find("a"));  // a is now the most recent
  cache.Put("c", piece('c'));
  EXPECT_LE(cache.Bytes(), 100u);
  EXPECT_TRUE(cache.Find("a"));
  EXPECT_FALSE(cache.Find("b"));
  EXPECT_TRUE(cache.Find("c"));
  // One byte over the whole budget: such a piece is not kept at all.
  cache.Put("huge", std::make_shared<const std::string>(101, 'h'));
  EXPECT_FALSE(cache.Find("huge"));
}

TEST(XmpSidecar, WritesTheRatingBesideTheImage) {
  char dir[] = "/tmp/tk_xmp_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string image = std::string(dir) + "/DSC1.JPG";
  ASSERT_TRUE(WriteXmpSidecar(image, 3));
  // The second write must replace the first, not add to it; the checks below want -1 present and 3
  // gone.
  ASSERT_TRUE(WriteXmpSidecar(image, -1));
  std::ifstream in(image + ".xmp");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("xmp:Rating=\"-1\""), std::string::npos);
  EXPECT_EQ(text.find("xmp:Rating=\"3\""), std::string::npos);
  EXPECT_NE(text.find("xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""), std::string::npos);
  // rmdir removes only an empty directory, so the sidecar goes first.
  std::remove((image + ".xmp").c_str());
  EXPECT_FALSE(WriteXmpSidecar(std::string(dir) + "/missing/DSC1.JPG", 1));
  rmdir(dir);
}

}  // namespace
}  // namespace viewer
