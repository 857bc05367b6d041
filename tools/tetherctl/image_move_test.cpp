/*
 * Exercises MoveImage on real files and checks both where the image ends up and what is left
 * behind. The fixture puts the output folder inside a test's own temporary folder, so a plain move
 * stays on one file system; a source made under /dev/shm brings in the copying path when that is
 * another device. Source images share one file name, so collisions depend on what the output
 * folder already holds.
 */
#include "tools/tetherctl/image_move.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/client/service_process.h"

namespace tetherctl {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& bytes) {
  // The stream is a temporary: it is flushed and closed by the end of this statement, before a
  // test moves the file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a match with non-empty bytes also
// proves that the file exists.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ImageMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = tether_client::MakeTempDirectory("tk_move_");
    // Stop on an empty name: going on would make out_ the folder /out at the root of the file
    // system.
    ASSERT_FALSE(temp_.empty());
    out_ = temp_ + "/out";
    fs::create_directory(out_);
  }
  void TearDown() override { tether_client::RemoveDirectoryTree(temp_); }

  // A downloaded image in the temporary folder.
  std::string Image(const std::string& bytes, const std::string& dir = "") {
    const std::string path = (dir.empty() ? temp_ : dir) + "/DSC00001.JPG";
    Write(path, bytes);
    return path;
  }

  std::string temp_;
  std::string out_;
};

// With the plain name and -1 taken, the third image must land on -2, and both older files must
// keep their bytes.
TEST_F(ImageMoveTest, TakenNamesAreKeptAndTheNewImageSuffixed) {
  Write(out_ + "/DSC00001.JPG", "first");
  Write(out_ + "/DSC00001-1.JPG", "second");
  std::string path;
  std::string error;
  std::string source = Image("third");
  ASSERT_TRUE(MoveImage(source, out_, "DSC00001.JPG", false, &path, &error)) << error;
  EXPECT_EQ(path, out_ + "/DSC00001-2.JPG");
  EXPECT_EQ(Read(path), "third");
  EXPECT_EQ(Read(out_ + "/DSC00001.JPG"), "first");
  EXPECT_EQ(Read(out_ + "/DSC00001-1.JPG"), "second");
  EXPECT_FALSE(fs::exists(source));

  // With overwrite no suffix is looked for: the image takes DSC00001.JPG itself, in place of
  // "first".
  source = Image("fourth");
  ASSERT_TRUE(MoveImage(source, out_, "DSC00001.JPG", true, &path, &error)) << error;
  EXPECT_EQ(path, out_ + "/DSC00001.JPG");
  EXPECT_EQ(Read(path), "fourth");
}

TEST_F(ImageMoveTest, AFailedMoveKeepsTheImageAndSaysWhere) {
  // A directory stands where the image should go, and a file cannot be renamed over a directory,
  // so this move fails even with overwrite. The second case fails because its folder does not
  // exist.
  fs::create_directories(out_ + "/DSC00001.JPG/inside");
  const struct {
    std::string dir;
    bool overwrite;
  } cases[] = {{out_, true}, {temp_ + "/missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string source = Image("bytes");
    std::string path;
    std::string error;
    EXPECT_FALSE(MoveImage(source, c.dir, "DSC00001.JPG", c.overwrite, &path, &error));
    EXPECT_NE(error.find("the image stays at " + source), std::string::npos) << error;
    EXPECT_EQ(Read(source), "bytes");
  }
}

// Across file systems the image is copied; /dev/shm is one when it is
// mounted apart from the temporary folder.
TEST_F(ImageMoveTest, AcrossFileSystemsTheImageIsCopiedThenRemoved) {
  struct stat a {
  }, b{};
  // Rename and hard link are refused between different st_dev values. With equal ones the test
  // would pass without a copy being made.
  if (stat("/dev/shm", &b) != 0 || stat(temp_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  setenv("TMPDIR", "/dev/shm", 1);
  const std::string other = tether_client::MakeTempDirectory("tk_move_");
  unsetenv("TMPDIR");
  ASSERT_FALSE(other.empty());
  const std::string bytes(300000, 'x');
  // The round without overwrite comes first, while the name is free; the second replaces that
  // file, so both expect the same path.
  for (bool overwrite : {false, true}) {
    const std::string source = Image(bytes, other);
    std::string path;
    std::string error;
    ASSERT_TRUE(MoveImage(source, out_, "DSC00001.JPG", overwrite, &path, &error)) << error;
    EXPECT_EQ(path, out_ + "/DSC00001.JPG");
    EXPECT_EQ(Read(path), bytes);
    EXPECT_FALSE(fs::exists(source));
  }
  std::error_code ignored;
  size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(out_, ignored)) {
    leftovers += entry.path().filename().string().rfind(".tetherctl-", 0) == 0;
  }
  EXPECT_EQ(leftovers, 0u);
  tether_client::RemoveDirectoryTree(other);
}

// Linked on one file system or copied across two, the image gets 0666 less
// the umask, whatever mode it had in the temporary folder.
TEST_F(ImageMoveTest, TheSavedImageModeFollowsTheUmaskWhetherLinkedOrCopied) {
  struct stat a {
  }, b{};
  // Kept as a flag instead of an early skip, so that the moves within one file system are still
  // checked.
  const bool secondFileSystem =
      stat("/dev/shm", &b) == 0 && stat(temp_.c_str(), &a) == 0 && a.st_dev != b.st_dev;
  setenv("TMPDIR", "/dev/shm", 1);
  const std::string other = tether_client::MakeTempDirectory("tk_move_");
  unsetenv("TMPDIR");
  ASSERT_FALSE(other.empty());
  const mode_t saved = umask(022);
  for (mode_t mask : {022, 077, 002}) {
    for (const std::string& from : {temp_, other}) {
      if (from == other && !secondFileSystem) continue;
      SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask << " from " << from);
      const std::string source = Image("bytes", from);
      // 0640 differs from the three modes expected below (0644, 0600 and 0664), so an image that
      // kept its source mode would fail.
      ASSERT_EQ(chmod(source.c_str(), 0640), 0);
      umask(mask);
      std::string path;
      std::string error;
      const bool moved = MoveImage(source, out_, "DSC00001.JPG", false, &path, &error);
      umask(022);
      ASSERT_TRUE(moved) << error;
      struct stat st {};
      // Images of earlier rounds stay in out_, so later ones get suffixed names; the mode is read
      // from the path returned.
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    }
  }
  umask(saved);
  tether_client::RemoveDirectoryTree(other);
  if (!secondFileSystem) GTEST_SKIP() << "the copy across file systems not tried: no /dev/shm";
}

}  // namespace
}  // namespace tetherctl
