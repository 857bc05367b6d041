/*
 * Tests the file helpers of the platform layer against a real folder on disk: the temporary folder
 * path, atomic writing, numbered names, file modes and the clearing away of partial files. The
 * fixture makes a fresh folder under /tmp for each test and deletes it afterwards, so a test can
 * compare the folder's whole listing with what it expects. That listing is how leftover
 * temporaries are caught. TMPDIR and the umask belong to the whole process, so whatever changes
 * them puts the old value back.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // Other dot names stay in the list, so a leftover temporary with a hidden name is seen too.
      // The order is whatever readdir gives; tests compare the whole list only when one name is
      // expected.
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tk-files-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    const char* old = std::getenv("TMPDIR");
    // Kept apart from the value, so that TearDown can tell an unset TMPDIR from an empty one. The
    // value is copied because a later setenv may invalidate the pointer from getenv.
    hadTmpdir_ = old != nullptr;
    if (hadTmpdir_) oldTmpdir_ = old;
  }
  void TearDown() override {
    if (hadTmpdir_) {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  std::string folder_;
  bool hadTmpdir_ = false;
  std::string oldTmpdir_;
};

TEST_F(FilesTest, TempFolderComesFromTmpdirAndEndsInSeparator) {
  EXPECT_EQ(platform::kPathSeparator, '/');
  setenv("TMPDIR", folder_.c_str(), 1);
  EXPECT_EQ(platform::GetTempFolderPath(), folder_ + "/");
  // A separator already there must not be doubled.
  setenv("TMPDIR", (folder_ + "/").c_str(), 1);
  EXPECT_EQ(platform::GetTempFolderPath(), folder_ + "/");
  // An empty TMPDIR counts as unset: both fall back to /tmp/.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(platform::GetTempFolderPath(), "/tmp/");
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::GetTempFolderPath(), "/tmp/");
}

TEST_F(FilesTest, WritesEveryByteAndReplacesAnExistingFile) {
  const std::string path = folder_ + "/image.jpg";
  std::vector<uint8_t> bytes(300000);
  // 7 is odd, so the low byte runs through all 256 values before it repeats, zero and newline
  // included: 3, 10, 17 and so on. Text handling or a stop at a zero byte would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  { std::ofstream(path) << "an older image"; }

  ASSERT_TRUE(platform::WriteFileAtomically(path, bytes.data(), bytes.size()));
  EXPECT_EQ(ReadAll(path), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"image.jpg"});  // no temporary left

  // Null data is allowed with a size of 0, and the 300000 bytes written before must give way to an
  // empty file.
  ASSERT_TRUE(platform::WriteFileAtomically(path, nullptr, 0));
  EXPECT_EQ(ReadAll(path), "");
}

TEST_F(FilesTest, FailureLeavesTheFinalPathUntouchedAndNoTemporary) {
  // Missing folder.
  EXPECT_FALSE(platform::WriteFileAtomically(folder_ + "/missing/x.jpg",
                                             reinterpret_cast<const uint8_t*>("abc"), 3));
  // The final name is a folder: the rename fails.
  const std::string asFolder = folder_ + "/taken";
  ASSERT_EQ(mkdir(asFolder.c_str(), 0755), 0);
  { std::ofstream(asFolder + "/inside") << "keep"; }
  // A rename cannot put a regular file over a folder, so this fails only at the last step, when a
  // temporary may already exist. The listing below shows that it was removed.
  EXPECT_FALSE(platform::WriteFileAtomically(asFolder, reinterpret_cast<const uint8_t*>("abc"), 3));
  EXPECT_EQ(ReadAll(asFolder + "/inside"), "keep");
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"taken"});
  EXPECT_FALSE(platform::WriteFileAtomically("", reinterpret_cast<const uint8_t*>("abc"), 3));
  // Like the empty path above, a path that ends in the separator has no file name to write to.
  EXPECT_FALSE(
      platform::WriteFileAtomically(folder_ + "/", reinterpret_cast<const uint8_t*>("a"), 1));
}

TEST_F(FilesTest, SymlinkAtTheFinalNameIsReplacedNotFollowed) {
  const std::string target = folder_ + "/target";
  { std::ofstream(target) << "precious"; }
  const std::string link = folder_ + "/DSC00001.JPG";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_TRUE(platform::WriteFileAtomically(link, reinterpret_cast<const uint8_t*>("new"), 3));
  EXPECT_EQ(ReadAll(target), "precious");
  EXPECT_EQ(ReadAll(link), "new");
  struct stat info {};
  // lstat looks at the name itself; stat would also report a regular file if the link were still
  // there.
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST(NumberedFileNameTest, PutsTheNumberBeforeTheExtension) {
  const struct {
    const char* name;
    unsigned n;
    const char* expected;
  } cases[] = {
      {"DSC00001.JPG", 0, "DSC00001.JPG"}, {"DSC00001.JPG", 2, "DSC00001-2.JPG"},
      {"a.b.KRW", 1, "a.b-1.KRW"},         {"NOEXT", 3, "NOEXT-3"},
      {".hidden", 1, ".hidden-1"},
  };
  for (const auto& c : cases) {
    // Number 0 leaves the name alone. Only the last dot starts the extension, and a leading dot
    // does not, so .hidden gets its number at the end.
    EXPECT_EQ(platform::NumberedFileName(c.name, c.n), c.expected) << c.name << " " << c.n;
  }
}

TEST_F(FilesTest, CommitAsNewTakesTheFirstNameNothingHas) {
  { std::ofstream(folder_ + "/IMG.JPG") << "first"; }
  ASSERT_EQ(mkdir((folder_ + "/IMG-1.JPG").c_str(), 0755), 0);
  // A dangling link: a check that follows links would find nothing there and take the name for
  // free.
  ASSERT_EQ(symlink("/nonexistent", (folder_ + "/IMG-2.JPG").c_str()), 0);
  const struct {
    unsigned firstNumber;
    const char* expected;
  } cases[] = {{0, "IMG-3.JPG"}, {0, "IMG-4.JPG"}, {7, "IMG-7.JPG"}};
  // The cases build on each other. The first finds IMG.JPG, IMG-1 and IMG-2 taken and gets 3; the
  // second finds 3 taken as well and gets 4; the third starts at 7, which is free, though 5 and 6
  // are too.
  for (const auto& c : cases) {
    std::unique_ptr<platform::AtomicFile> file = platform::CreateAtomicFile(folder_ + "/IMG.JPG");
    ASSERT_TRUE(file);
    // Each expected name is 9 characters long, so the file's content is its own name.
    ASSERT_TRUE(file->Append(reinterpret_cast<const uint8_t*>(c.expected), 9));
    std::string placed;
    ASSERT_TRUE(file->CommitAsNew(c.firstNumber, &placed));
    EXPECT_EQ(placed, folder_ + "/" + c.expected);
    EXPECT_EQ(ReadAll(placed), c.expected);
  }
  EXPECT_EQ(ReadAll(folder_ + "/IMG.JPG"), "first");
  struct stat st {};
  ASSERT_EQ(lstat((folder_ + "/IMG-2.JPG").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The three names set up at the start plus the three placed by the loop.
  EXPECT_EQ(Entries(folder_).size(), 6u);  // no temporary left
}

TEST_F(FilesTest, TheFileModeFollowsTheUmask) {
  // umask can be read only by setting it, so the old mask comes from this call and is put back at
  // the end.
  const mode_t saved = umask(022);
  for (mode_t mask : {022, 077, 002}) {
    for (bool asNew : {false, true}) {
      SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask << (asNew ? " new" : ""));
      umask(mask);
      // The expected modes are 0644 for 022, 0600 for 077 and 0664 for 002. The mask is set before
      // the file is created, so either way of committing has to give the same mode.
      EXPECT_EQ(platform::ImageFileMode(), 0666u & ~mask);
      const std::string path = folder_ + "/mode.jpg";
      std::string placed = path;
      std::unique_ptr<platform::AtomicFile> file = platform::CreateAtomicFile(path);
      ASSERT_TRUE(file);
      ASSERT_TRUE(asNew ? file->CommitAsNew(0, &placed) : file->Commit());
      struct stat st {};
      ASSERT_EQ(stat(placed.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
      // Frees the name for the next round, which would otherwise find mode.jpg taken when it
      // commits as new.
      unlink(placed.c_str());
    }
  }
  umask(saved);
}

}  // namespace

TEST_F(FilesTest, OnlyPartialFilesThatNobodyHoldsAreRemovedAtStart) {
  // Has the prefix of a partial file, but no open AtomicFile stands behind it.
  const std::string stale = folder_ + "/" + platform::kPartialFilePrefix + "dead01";
  std::ofstream(stale) << "left by a service that died";
  const std::string image = folder_ + "/image.jpg";
  std::ofstream(image) << "a finished image";
  // Must stay alive through the sweep: being held is what sets its partial file apart from the
  // stale one.
  std::unique_ptr<platform::AtomicFile> live = platform::CreateAtomicFile(folder_ + "/live.jpg");
  ASSERT_NE(live, nullptr);
  ASSERT_TRUE(live->Append(reinterpret_cast<const uint8_t*>("abc"), 3));

  EXPECT_EQ(platform::RemoveAbandonedPartialFiles(folder_), 1);
  std::vector<std::string> left = Entries(folder_);
  ASSERT_EQ(left.size(), 2u);  // the image and the partial file being written
  EXPECT_EQ(access(stale.c_str(), F_OK), -1);
  EXPECT_EQ(access(image.c_str(), F_OK), 0);

  // On the way out the process removes what it still holds; the file being
  // written never appears under its name.
  platform::RemoveOwnPartialFiles();
  EXPECT_EQ(Entries(folder_), std::vector<std::string>{"image.jpg"});
  // Its partial file is gone, so there is nothing left to put in place, and the commit has to
  // report that.
  EXPECT_FALSE(live->Commit());
  EXPECT_EQ(access((folder_ + "/live.jpg").c_str(), F_OK), -1);
}
