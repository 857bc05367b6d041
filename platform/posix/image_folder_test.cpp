/*
 * Tests which folder ImageFolder and ExistingImageFolder choose for images, given the state of the
 * temporary folder. The fixture points TMPDIR at a folder open to everyone, and the tests then
 * change its mode or put something in the way of the private folder's fixed name. A folder of the
 * user's own is used directly; a shared one leads to a private subfolder, under a made-up name if
 * the fixed one cannot be used. Cases that need another owner or group run only as root and are
 * otherwise reported as skipped.
 */
#include "platform/image_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The kind of thing already at tether_kelvor-images-UID.
enum class Squat { kSymlink, kOpenFolder, kFile, kOtherUsersFolder };

class ImageFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tk-image-folder-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    temp_ = root_ + "/shared";
    ASSERT_EQ(mkdir(temp_.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask and chmod's is not, so the wide mode needs a call of its
    // own.
    ASSERT_EQ(chmod(temp_.c_str(), 01777), 0);  // as /tmp is
    const char* old = std::getenv("TMPDIR");
    hadTmpdir_ = old != nullptr;
    if (hadTmpdir_) oldTmpdir_ = old;
    setenv("TMPDIR", temp_.c_str(), 1);
    // Must match the name that image_folder.cpp builds from the temporary path and the effective
    // user id.
    fixed_ = temp_ + "/tether_kelvor-images-" + std::to_string(geteuid());
  }
  void TearDown() override {
    if (hadTmpdir_) {
      setenv("TMPDIR", oldTmpdir_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // A failed ASSERT here leaves only this helper; the calling test goes on.
  static void ExpectPrivate(const std::string& folder) {
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, geteuid()) << folder;
  }

  std::string root_;
  std::string temp_;
  std::string fixed_;
  bool hadTmpdir_ = false;
  std::string oldTmpdir_;
};

TEST_F(ImageFolderTest, AFolderOfTheUsersOwnIsUsedAsIs) {
  // 0775: writable by the user's own group only (umask 002).
  for (mode_t mode : {0700, 0755, 0775}) {
    ASSERT_EQ(chmod(temp_.c_str(), mode), 0);
    // A new object for each mode, so nothing remembered from an earlier round can decide the
    // answer.
    platform::ImageFolder folder;
    EXPECT_EQ(folder.Path(), temp_ + "/");
  }
  // Using the folder directly must not leave an unneeded private one behind.
  EXPECT_NE(access(fixed_.c_str(), F_OK), 0);
}

TEST_F(ImageFolderTest, ASharedFolderGetsAPrivateOneMadeAgainWhenRemoved) {
  // 0770 with another group than the user's (root can give it one).
  const bool canChangeGroup = geteuid() == 0;
  // The sticky bit in 01777 makes no difference: write permission for others is enough to call the
  // folder shared.
  for (mode_t mode : {01777, 0777, 0770}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    if (mode == 0770 && !canChangeGroup) continue;
    ASSERT_EQ(chmod(temp_.c_str(), mode), 0);
    if (mode == 0770) {
      ASSERT_EQ(chown(temp_.c_str(), geteuid(), 1501), 0);
    }
    platform::ImageFolder folder;
    testing::internal::CaptureStderr();
    EXPECT_EQ(folder.Path(), fixed_ + "/");
    ExpectPrivate(fixed_);
    ASSERT_EQ(rmdir(fixed_.c_str()), 0);
    // The remembered folder no longer passes its check, so Path forgets it and makes the fixed
    // name again. That name has not failed before, so no made-up one is used and nothing is
    // printed.
    EXPECT_EQ(folder.Path(), fixed_ + "/");
    ExpectPrivate(fixed_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(rmdir(fixed_.c_str()), 0);
  }
  // Skipping ends the test, so it comes after the modes that need no root have been checked.
  if (!canChangeGroup) GTEST_SKIP() << "a folder of another group not tried: that needs root";
}

TEST_F(ImageFolderTest, ASquattedNameIsSaidOnceAndAFreshFolderUsed) {
  const struct {
    Squat squat;
    const char* why;
  } cases[] = {
      {Squat::kSymlink, "is a symbolic link"},
      {Squat::kOpenFolder, "is open to group or others"},
      {Squat::kFile, "is not a directory"},
      {Squat::kOtherUsersFolder, "is owned by another user"},
  };
  const std::string target = root_ + "/elsewhere";  // where a planted link points
  // The link's target is itself a private folder of this user's, so only a check of the link, not
  // of what it points to, can refuse it.
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  bool skipped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.squat == Squat::kOtherUsersFolder && geteuid() != 0) {
      skipped = true;
      continue;
    }
    switch (c.squat) {
      case Squat::kSymlink:
        ASSERT_EQ(symlink(target.c_str(), fixed_.c_str()), 0);
        break;
      case Squat::kOpenFolder:
        ASSERT_EQ(mkdir(fixed_.c_str(), 0700), 0);
        ASSERT_EQ(chmod(fixed_.c_str(), 0777), 0);
        break;
      case Squat::kFile:
        std::ofstream(fixed_) << "planted";
        break;
      case Squat::kOtherUsersFolder:
        ASSERT_EQ(mkdir(fixed_.c_str(), 0700), 0);
        // The mode stays 0700, so the owner is the only thing wrong with this folder.
        ASSERT_EQ(chown(fixed_.c_str(), 1501, 1501), 0);
        break;
    }
    platform::ImageFolder folder;
    testing::internal::CaptureStderr();
    // In each case mkdir reports that the name exists, and the check that follows finds the
    // reason. Path prints it, remembers that the fixed name failed and makes a folder with a
    // made-up name.
    const std::string first = folder.Path();
    const std::string again = folder.Path();
    // Removed, the made-up folder is replaced by another; nothing more is said.
    ASSERT_EQ(rmdir(first.c_str()), 0);
    const std::string remade = folder.Path();
    const std::string said = testing::internal::GetCapturedStderr();

    ASSERT_EQ(first.rfind(fixed_ + "-", 0), 0u) << first;
    // The 8 extra characters are the dash, the six that mkdtemp fills in and the final separator.
    EXPECT_EQ(first.size(), fixed_.size() + 8);
    EXPECT_EQ(first.back(), '/');
    EXPECT_EQ(again, first);
    ExpectPrivate(remade);
    EXPECT_NE(remade, first);
    EXPECT_EQ(remade.rfind(fixed_ + "-", 0), 0u) << remade;
    // The whole of stderr is compared, so a second message from the later calls would fail here.
    // The message names the folder without its final separator.
    EXPECT_EQ(said, "tether_kelvor: " + fixed_ + " " + c.why + "; images go to " +
                        first.substr(0, first.size() - 1) + " instead\n");
    // The star stands outside the quotes so that the shell expands it, which removes the planted
    // name and the made-up folders together. For a link, rm removes the link and leaves its
    // target.
    EXPECT_EQ(std::system(("rm -rf '" + fixed_ + "'*").c_str()), 0);
  }
  if (skipped) GTEST_SKIP() << "a folder of another user not tried: that needs root";
}

// Start-up's look for partial files makes nothing and trusts only a folder
// that passes the same checks.
TEST_F(ImageFolderTest, TheExistingFolderIsNamedOnlyWhenItIsPrivate) {
  EXPECT_EQ(platform::ExistingImageFolder(), "");  // none made yet, none made now
  EXPECT_NE(access(fixed_.c_str(), F_OK), 0);
  platform::ImageFolder folder;
  EXPECT_EQ(folder.Path(), fixed_ + "/");
  EXPECT_EQ(platform::ExistingImageFolder(), fixed_ + "/");
  ASSERT_EQ(chmod(fixed_.c_str(), 0777), 0);  // open to others: not trusted
  EXPECT_EQ(platform::ExistingImageFolder(), "");
  ASSERT_EQ(chmod(temp_.c_str(), 0700), 0);  // a temporary folder of the user's own
  // The temporary folder is judged first: once it is not shared, the fixed name inside, still open
  // to others, no longer matters.
  EXPECT_EQ(platform::ExistingImageFolder(), temp_ + "/");
}

}  // namespace
