// The image file writer: pieces of any size across its queue's slots, the
// final name only after Commit, no temporary file left on any path.
#include "camera/session/image_file_writer.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace camera_session {
namespace {

// Gives each test a new folder of its own, so a listing shows exactly what the writer left there,
// temporary files included.
class ImageFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tk_writer_test_XXXXXX";
    // mkdtemp replaces the X's in place, which is why the pattern is a writable array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The names come in no particular order, so a test that expects more than one sorts them first.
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

// The pieces add up to 4,198,917 bytes, 4,613 more than the four slots hold together, so at least
// one slot has to be used again.
TEST_F(ImageFileWriterTest, PiecesOfAnySizeMakeTheFileOnlyAfterCommit) {
  // Pieces smaller than, equal to and larger than a slot, more than the queue holds.
  const size_t sizes[] = {1, 511, kImageWriterSlotBytes, kImageWriterSlotBytes * 3 + 5, 4096};
  std::string expected;
  ImageFileWriter writer;
  ASSERT_TRUE(writer.Open(folder_ + "/IMG.JPG"));
  for (size_t n : sizes) {
    // The letter follows from the bytes so far, giving a, b, s, o and h, so pieces that were
    // swapped or lost would show in the content.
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

// Records each piece handed back, as a device's ring would resubmit it.
class RecordingLender : public platform::PieceLender {
 public:
  void Returned(const uint8_t* data) override {
    // Returned is called on the writer thread while the test reads the list on its own, hence the
    // lock and the copy handed out below.
    std::lock_guard<std::mutex> lock(mutex_);
    returned_.push_back(data);
  }
  std::vector<const uint8_t*> returned() {
    std::lock_guard<std::mutex> lock(mutex_);
    return returned_;
  }

 private:
  std::mutex mutex_;
  std::vector<const uint8_t*> returned_;
};

TEST_F(ImageFileWriterTest, LentPiecesAreWrittenInOrderWithCopiedOnesAndEachHandedBack) {
  // One writer for several files, as for the downloads of one connection.
  ImageFileWriter writer;
  RecordingLender lender;
  std::vector<std::string> lent = {std::string(kImageWriterSlotBytes, 'L'), std::string(3, 'M'),
                                   std::string(kImageWriterSlotBytes * 2 + 1, 'N')};
  for (int file = 0; file < 2; ++file) {
    SCOPED_TRACE(file);
    const std::string name = "IMG" + std::to_string(file) + ".JPG";
    ASSERT_TRUE(writer.Open(folder_ + "/" + name));
    const std::string head = "head";
    ASSERT_TRUE(writer.Append(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    std::string expected = head;
    for (const std::string& piece : lent) {
      ASSERT_TRUE(
          writer.Lend(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &lender));
      expected += piece;
      // These seven bytes leave a part-filled slot, which the next Lend must queue ahead of its
      // own piece; otherwise they would end up behind it in the file. The digit differs per file,
      // so bytes carried over from the first would show in the second.
      const std::string copied(7, static_cast<char>('0' + file));
      writer.Take(reinterpret_cast<const uint8_t*>(copied.data()), copied.size());
      expected += copied;
    }
    ASSERT_TRUE(writer.Commit());
    EXPECT_EQ(Read(name), expected);
    // No waiting is needed, since Commit returns only after every piece is back: 3 after the first
    // file, 6 after the second.
    EXPECT_EQ(lender.returned().size(), lent.size() * (file + 1));
  }
  for (size_t i = 0; i < lender.returned().size(); ++i) {
    // Addresses are compared, not contents, so the very buffer that was lent must come back, and
    // in the order lent: return 4 is lent[1] of the second file.
    EXPECT_EQ(lender.returned()[i], reinterpret_cast<const uint8_t*>(lent[i % 3].data()));
  }

  // Aborted or without a file, a lent piece still comes back, or is refused.
  ASSERT_TRUE(writer.Open(folder_ + "/IMG2.JPG"));
  ASSERT_TRUE(
      writer.Lend(reinterpret_cast<const uint8_t*>(lent[0].data()), lent[0].size(), &lender));
  writer.Abort();
  // The seventh return comes whether the piece was written before the Abort or skipped by it. The
  // refused Lend below adds none, because a refused piece stays with its owner.
  EXPECT_EQ(lender.returned().size(), 7u);
  EXPECT_FALSE(
      writer.Lend(reinterpret_cast<const uint8_t*>(lent[0].data()), lent[0].size(), &lender));
  std::vector<std::string> entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"IMG0.JPG", "IMG1.JPG"}));
}

TEST_F(ImageFileWriterTest, AbortOrDestructionLeavesNoFileAndKeepsAnEarlierOne) {
  { std::ofstream(folder_ + "/IMG.JPG") << "earlier"; }
  // One full slot and 17 bytes more, so the file is dropped with one piece already queued and
  // another slot still being filled.
  const std::string piece(kImageWriterSlotBytes + 17, 'x');
  // In the second round nothing calls Abort, and the destructor at the end of the loop body has to
  // clean up.
  for (bool abort : {true, false}) {
    ImageFileWriter writer;
    ASSERT_TRUE(writer.Open(folder_ + "/IMG.JPG"));
    writer.Append(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
    if (abort) writer.Abort();
  }
  EXPECT_EQ(Entries(), std::vector<std::string>{"IMG.JPG"});
  EXPECT_EQ(Read("IMG.JPG"), "earlier");
}

// After a failed Open the writer has no file, and the calls that follow must return false rather
// than touch one.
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
  // On POSIX systems an open file can still be written after its name is removed, so the appends
  // may all succeed. It is the move to the final name that has to fail.
  std::filesystem::remove_all(folder_);
  EXPECT_FALSE(writer.Commit());
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/IMG.JPG"));
  std::filesystem::create_directory(folder_);
}

}  // namespace
}  // namespace camera_session
