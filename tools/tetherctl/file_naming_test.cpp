/*
 * Checks the naming functions on fixed inputs, with no folder or clock involved. Most tests walk a
 * table of patterns or names with the expected result, and the failing entry is named in the
 * output. Refusals are tested at both stages: patterns turned down as written, and names turned
 * down once the camera's part is filled in.
 */
#include "tools/tetherctl/file_naming.h"

#include <gtest/gtest.h>

namespace tetherctl {
namespace {

TEST(FileNamingTest, PatternsExpand) {
  NameSource source;
  source.cameraFileName = "KQX00012.JPG";
  source.number = 7;
  source.time.tm_year = 2026 - 1900;
  source.time.tm_mon = 0;
  source.time.tm_mday = 5;
  source.time.tm_hour = 9;
  source.time.tm_min = 3;
  source.time.tm_sec = 59;
  const struct {
    const char* pattern;
    const char* name;
  } cases[] = {
      {"", "KQX00012.JPG"},
      {"%f.%C", "KQX00012.JPG"},
      {"shoot-%n.%C", "shoot-0007.JPG"},
      {"%Y%m%d-%H%M%S-%f.%C", "20260105-090359-KQX00012.JPG"},
      {"100%%-%n", "100%-0007"},
      {"s-%03n.%C", "s-007.JPG"},
      {"s-%1n", "s-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The check has to accept what the expansion can use, the empty pattern included.
    EXPECT_EQ(CheckFilePattern(c.pattern), "");
    std::string name;
    std::string error;
    ASSERT_TRUE(ExpandFilePattern(c.pattern, source, &name, &error)) << error;
    EXPECT_EQ(name, c.name);
  }
  // Five digits for a width of four: the number is padded, not cut.
  source.number = 12345;
  std::string name;
  std::string error;
  ASSERT_TRUE(ExpandFilePattern("%n", source, &name, &error));
  EXPECT_EQ(name, "12345");
}

TEST(FileNamingTest, PatternsThatLeaveTheFolderOrDoNotParseAreRefused) {
  for (const char* pattern : {"a/%f", "/tmp/%f", "../%f", "%f/..", "..", "x..y", "%q", "%f%", "%3f",
                              "%0n", "%10n", "%3"}) {
    SCOPED_TRACE(pattern);
    EXPECT_NE(CheckFilePattern(pattern), "");
  }
  // Only an extension-less name can make %f.%C end up empty or "."; a
  // camera name is never trusted to stay in the folder.
  NameSource source;
  std::string name;
  std::string error;
  // Here %f gives "", "a/b" and ".": the last dot of ".." starts an empty extension and leaves "."
  // as the stem.
  for (const char* camera : {"", "a/b.JPG", ".."}) {
    source.cameraFileName = camera;
    EXPECT_FALSE(ExpandFilePattern("%f", source, &name, &error)) << camera;
    EXPECT_NE(error, "");
  }
}

// A new run numbers on from what an earlier run of the same pattern left.
TEST(FileNamingTest, HighestNumberOfThePatternInTheFolder) {
  // "shoot-0012-1.JPG" carries a suffix, so "shoot-%n.%C" must skip it; "shoot-120" has no
  // extension, so only "shoot-%n" reaches it. The parentheses in "shoot-(%n).%C" are literal and
  // fit no name.
  const std::vector<std::string> names = {
      "shoot-0007.JPG", "shoot-0012.KRW", "shoot-0012-1.JPG",      "shoot-x.JPG",
      "other-0099.JPG", "shoot-120",      "20260105-0042-DSC1.JPG"};
  const struct {
    const char* pattern;
    long highest;
  } cases[] = {
      {"shoot-%n.%C", 12},          {"shoot-%03n.%C", 12}, {"shoot-%n", 120},
      {"%Y%m%d-%n-%f.%C", 42},      {"other-%n.JPG", 99},  {"%f.%C", 0},
      {"nothing-like-it-%n.%C", 0}, {"shoot-(%n).%C", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HighestNumber(c.pattern, names), c.highest) << c.pattern;
}

// A leading dot starts no extension, so ".hidden" takes its suffix at the end.
TEST(FileNamingTest, SuffixGoesBeforeTheExtension) {
  const struct {
    const char* name;
    int n;
    const char* suffixed;
  } cases[] = {
      {"KQX00001.JPG", 1, "KQX00001-1.JPG"}, {"KQX00001.JPG", 12, "KQX00001-12.JPG"},
      {"a.b.ARW", 2, "a.b-2.ARW"},           {"noext", 1, "noext-1"},
      {".hidden", 3, ".hidden-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuffixedName(c.name, c.n), c.suffixed) << c.name;
}

}  // namespace
}  // namespace tetherctl
