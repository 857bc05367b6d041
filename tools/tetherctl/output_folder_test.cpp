/*
 * Runs PrepareOutputFolder against real folders, good and unusable, and OneSlash on plain strings.
 * The fixture supplies a temporary folder and undoes the closed permissions one test sets, so that
 * the tree can be removed.
 */
#include "tools/tetherctl/output_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/client/service_process.h"

namespace tetherctl {
namespace {

namespace fs = std::filesystem;

class OutputFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = tether_client::MakeTempDirectory("tk_folder_");
    ASSERT_FALSE(temp_.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    // Tests without a "closed" folder get an error here, which is ignored.
    fs::permissions(temp_ + "/closed", fs::perms::owner_all, ignored);
    tether_client::RemoveDirectoryTree(temp_);
  }
  std::string temp_;
};

TEST_F(OutputFolderTest, MissingFoldersAreMadeAndLeftEmpty) {
  const std::string dir = temp_ + "/a/b";
  EXPECT_EQ(PrepareOutputFolder(dir), "");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir)) << "the file tried is removed";
}

TEST_F(OutputFolderTest, AFolderThatCannotBeUsedIsOneLineNotAnException) {
  std::ofstream(temp_ + "/file") << "x";
  // The expected texts are beginnings, as the system's own message follows the colon. A plain file
  // blocks the first two, as parent and as the folder itself; /proc/self is a directory that takes
  // no new files, so it fails later, at the trial file.
  const struct {
    std::string dir;
    std::string error;
  } cases[] = {
      {temp_ + "/file/sub", "the output folder " + temp_ + "/file/sub cannot be created: "},
      {temp_ + "/file", "the output folder " + temp_ + "/file cannot be created: "},
      {"/proc/self", "the output folder /proc/self cannot be written: "},
  };
  for (const auto& c : cases) {
    const std::string error = PrepareOutputFolder(c.dir);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

// Below a folder the user cannot enter (as a user other than root: root
// enters every folder).
TEST_F(OutputFolderTest, BelowAFolderThatCannotBeEntered) {
  fs::create_directory(temp_ + "/closed");
  chmod((temp_ + "/closed").c_str(), 0);
  // The child below may switch to another user, who must pass through temp_ to reach "closed".
  chmod(temp_.c_str(), 0755);
  // This runs in a child process, so dropping root there leaves the test's own rights alone for
  // the clean-up.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        std::fprintf(stderr, "[%s]", PrepareOutputFolder(temp_ + "/closed/shoot").c_str());
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "\\[the output folder .*/closed/shoot cannot be created: Permission denied\\]");
}

TEST(OneSlashTest, RunsOfSlashesBecomeOne) {
  EXPECT_EQ(OneSlash("/tmp/x//DSC1.JPG"), "/tmp/x/DSC1.JPG");
  EXPECT_EQ(OneSlash("//a///b/"), "/a/b/");
  EXPECT_EQ(OneSlash("rel/name"), "rel/name");
}

}  // namespace
}  // namespace tetherctl
