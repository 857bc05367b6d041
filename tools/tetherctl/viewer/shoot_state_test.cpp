/*
 * Checks pairing, preview source, shared rating and the state's JSON on made-up landings; the
 * paths are plain text and no file is opened. Images are added in landing order, since pairing
 * depends on which one came just before.
 */
#include "tools/tetherctl/viewer/shoot_state.h"

#include <gtest/gtest.h>

namespace viewer {
namespace {

// Sets just the fields that pairing, names and paths depend on; the rest keep their defaults.
tetherctl::LandedImage Landed(const std::string& path, const std::string& cameraName, bool pair) {
  tetherctl::LandedImage image;
  image.path = path;
  image.cameraName = cameraName;
  image.rawPlusJpeg = pair;
  return image;
}

TEST(ShootState, ARawPlusJpegPairIsShownByItsJpegAndRatedTogether) {
  ShootState s("session");
  // The RAW lands first, before its JPEG exists, so this also checks that the later Add links back
  // to the earlier record.
  const uint32_t raw = s.Add(Landed("/o/DSC1.KRW", "DSC1.KRW", true), false);
  const uint32_t jpeg = s.Add(Landed("/o/DSC1.JPG", "DSC1.JPG", true), true);
  const uint32_t alone = s.Add(Landed("/o/DSC2.KRW", "DSC2.KRW", false), false);
  EXPECT_EQ(s.SourceOf(raw).id, jpeg);
  EXPECT_EQ(s.SourceOf(raw).path, "/o/DSC1.JPG");
  EXPECT_EQ(s.SourceOf(jpeg).id, jpeg);
  EXPECT_EQ(s.SourceOf(alone).id, 0u);
  EXPECT_EQ(s.SourceOf(99).id, 0u);

  std::vector<uint32_t> ids;
  // The file rated comes first and its partner second, whichever landed first.
  EXPECT_EQ(s.Rate(jpeg, 4, &ids), (std::vector<std::string>{"/o/DSC1.JPG", "/o/DSC1.KRW"}));
  EXPECT_EQ(ids, (std::vector<uint32_t>{jpeg, raw}));
  EXPECT_EQ(s.Find(raw)->rating, 4);
  ids.clear();
  EXPECT_EQ(s.Rate(alone, -1, &ids).size(), 1u);
  // No image has id 0, so nothing is rated.
  EXPECT_TRUE(s.Rate(0, 1, &ids).empty());
}

TEST(ShootState, ShotsOfDifferentNamesAreNoPair) {
  ShootState s("session");
  s.Add(Landed("/o/A.JPG", "A.JPG", true), true);
  // Both are marked as RAW+JPEG and land in succession; only the stems A and B keep them apart.
  const uint32_t b = s.Add(Landed("/o/B.KRW", "B.KRW", true), false);
  EXPECT_EQ(s.Find(b)->partner, 0u);
}

TEST(ShootState, TheStateHoldsTheLastFiftyAndEscapesNames) {
  ShootState s("session");
  for (int i = 1; i <= 60; ++i) s.Add(Landed("/o/" + std::to_string(i) + ".JPG", "x", false), true);
  // The 61st image, which pushes id 11 out of the last fifty. Its name needs each kind of escape:
  // a quote, a '<' and a control byte.
  s.Add(Landed("/o/a\"b<\n.JPG", "x", false), true);
  const std::string state = s.StateJson();
  EXPECT_EQ(state.find("\"id\":11,"), std::string::npos);
  EXPECT_NE(state.find("\"id\":12,"), std::string::npos);
  EXPECT_NE(state.find(R"("name":"a\"b\u003c\u000a.JPG")"), std::string::npos);
}

}  // namespace
}  // namespace viewer
