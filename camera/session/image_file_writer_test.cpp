// The image file writer: pieces of any size across its queue's slots, the
// final name only after Commit, no temporary file left on any path.
#include "camera/session/image_file_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace camera_session {
namespace {

class ImageFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tk_writer_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string folder_;
};

TEST_F(ImageFileWriterTest, PiecesOfAnySizeMakeTheFileOnlyAfterCommit) {
  // Pieces smaller than, equal to and larger than a slot, more than the queue holds.
  const size_t sizes[] = {1, 511, kImageWriterSlotBytes, kImageWriterSlotBytes * 3 + 5, 4096};
  std::string expected;
  ImageFileWriter writer;
  ASSERT_TRUE(writer.Open(folder_ + "/IMG.JPG"));
  for (size_t n : sizes) {
    std::string piece(n, static_cast<char>('a' + expected.size() % 26));
    ASSERT_TRUE(writer.Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(Entries().size(), 1u);  // the temporary file only
  EXPECT_EQ(Entries()[0].find("IMG.JPG"), std::string::npos);
  ASSERT_TRUE(writer.Commit());
  EXPECT_EQ(Entries(), std::vector<std::string>{"IMG.JPG"});
  EXPECT_EQ(Read("IMG.JPG"), expected);
  EXPECT_EQ(writer.BytesAppended(), expected.size());
}

TEST_F(ImageFileWriterTest, AbortOrDestructionLeavesNoFileAndKeepsAnEarlierOne) {
  { std::ofstream(folder_ + "/IMG.JPG") << "earlier"; }
  const std::string piece(kImageWriterSlotBytes + 17, 'x');
  for (bool abort : {true, false}) {
    ImageFileWriter writer;
    ASSERT_TRUE(writer.Open(folder_ + "/IMG.JPG"));
    writer.Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (abort) writer.Abort();
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"IMG.JPG"});
  EXPECT_EQ(Read("IMG.JPG"), "earlier");
}

TEST_F(ImageFileWriterTest, AMissingFolderFailsToOpen) {
  ImageFileWriter writer;
  EXPECT_FALSE(writer.Open(folder_ + "/missing/IMG.JPG"));
  EXPECT_FALSE(writer.Append(reinterpret_cast<const uint8_t*>("a"), 1));
  EXPECT_FALSE(writer.Commit());
}

// The folder goes away during the download: Commit fails, no file appears.
TEST_F(ImageFileWriterTest, AFolderThatVanishesFailsTheCommit) {
  const std::string piece(kImageWriterSlotBytes, 'y');
  ImageFileWriter writer;
  ASSERT_TRUE(writer.Open(folder_ + "/IMG.JPG"));
  for (int i = 0; i < 3; ++i) {
    writer.Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
  }
  std::filesystem::remove_all(folder_);
  EXPECT_FALSE(writer.Commit());
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/IMG.JPG"));
  std::filesystem::create_directory(folder_);
}

}  // namespace
}  // namespace camera_session
