/*
 * Exercises the four-argument ResolvePluginChannelDirectory against real directories, links and
 * owners on disk. Each test gets a fresh private root under /tmp and passes its own runtime and
 * fallback paths, so neither the environment nor the user's real channel directory matters. An
 * unusable runtime directory must lead to the fallback, while an unusable fallback must fail with
 * an error. Cases that need a foreign owner run only as root and are skipped otherwise.
 */
#include "platform/posix/plugin_channel_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform::posix {
namespace {

class ChannelDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/tk_channel_dir_XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory with mode 0700, so root_ itself
    // passes as a private runtime directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the path is set here; the resolver or a test creates it.
    fallback_ = root_ + "/fallback";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  std::string fallback_;
};

TEST_F(ChannelDirTest, RuntimeDirIsUsedWhenItIsADirectory) {
  std::string dir, error;
  ASSERT_TRUE(ResolvePluginChannelDirectory(root_.c_str(), fallback_, &dir, &error));
  EXPECT_EQ(dir, root_);
  EXPECT_FALSE(std::filesystem::exists(fallback_));
}

TEST_F(ChannelDirTest, FallbackIsCreatedPrivateWhenRuntimeDirIsUnusable) {
  std::string file = root_ + "/file";
  std::fclose(std::fopen(file.c_str(), "w"));
  const std::string missing = root_ + "/missing";
  // Folders others could plant a socket or the lock file in.
  const std::string shared = root_ + "/shared";
  const std::string groupOpen = root_ + "/group";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so chmod sets the exact bits: 01777 & 077 leaves 077, which
  // the resolver rejects.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(groupOpen.c_str(), 0700), 0);
  ASSERT_EQ(chmod(groupOpen.c_str(), 0750), 0);
  // The first pass creates the fallback; later passes find it there, so accepting an existing
  // private directory (EEXIST) is covered too.
  for (const char* runtimeDir : {static_cast<const char*>(nullptr), "", missing.c_str(),
                                 file.c_str(), shared.c_str(), groupOpen.c_str()}) {
    SCOPED_TRACE(runtimeDir != nullptr ? runtimeDir : "(unset)");
    std::string dir, error;
    ASSERT_TRUE(ResolvePluginChannelDirectory(runtimeDir, fallback_, &dir, &error)) << error;
    EXPECT_EQ(dir, fallback_);
    struct stat st;
    ASSERT_EQ(stat(fallback_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(ChannelDirTest, UnsafeFallbackIsRefused) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& path);
  };
  const Case cases[] = {
      {"open to group",
       [](const std::string& p) {
         mkdir(p.c_str(), 0750);
         // Without this a umask of 077 would turn 0750 into 0700, and the fallback would be
         // accepted.
         chmod(p.c_str(), 0750);
       }},
      {"open to others",
       [](const std::string& p) {
         mkdir(p.c_str(), 0707);
         chmod(p.c_str(), 0707);
       }},
      {"regular file", [](const std::string& p) { std::fclose(std::fopen(p.c_str(), "w")); }},
      {"symlink to a private directory",
       [](const std::string& p) {
         std::string target = p + "-target";
         mkdir(target.c_str(), 0700);
         // The target is private and the user's own, so the refusal rests on the resolver using
         // lstat, which sees the link itself.
         symlink(target.c_str(), p.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link but not its target, which stays under root_ until TearDown.
    std::filesystem::remove_all(fallback_);
    c.prepare(fallback_);
    std::string dir, error;
    EXPECT_FALSE(ResolvePluginChannelDirectory(nullptr, fallback_, &dir, &error));
    EXPECT_NE(error.find(fallback_), std::string::npos) << error;
  }
}

TEST_F(ChannelDirTest, RuntimeDirOwnedByAnotherUserIsPassedOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to uid 65534";
  const std::string runtimeDir = root_ + "/runtime";
  ASSERT_EQ(mkdir(runtimeDir.c_str(), 0700), 0);
  // The mode stays 0700, so ownership alone rules the directory out.
  ASSERT_EQ(chown(runtimeDir.c_str(), 65534, 65534), 0);
  std::string dir, error;
  ASSERT_TRUE(ResolvePluginChannelDirectory(runtimeDir.c_str(), fallback_, &dir, &error)) << error;
  EXPECT_EQ(dir, fallback_);
}

TEST_F(ChannelDirTest, RuntimeDirThroughALinkIsFollowedOnlyWhenTheLinkIsTheUsers) {
  const std::string target = root_ + "/private";
  const std::string link = root_ + "/runtime";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string dir, error;
  ASSERT_TRUE(ResolvePluginChannelDirectory(link.c_str(), fallback_, &dir, &error)) << error;
  // The result is the link's path as given, not its target.
  EXPECT_EQ(dir, link);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the link to uid 65534";
  // lchown changes the link and leaves the target with the user; chown would follow it.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(ResolvePluginChannelDirectory(link.c_str(), fallback_, &dir, &error)) << error;
  EXPECT_EQ(dir, fallback_);
}

TEST_F(ChannelDirTest, FallbackOwnedByAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to uid 65534";
  ASSERT_EQ(mkdir(fallback_.c_str(), 0700), 0);
  ASSERT_EQ(chown(fallback_.c_str(), 65534, 65534), 0);
  std::string dir, error;
  EXPECT_FALSE(ResolvePluginChannelDirectory(nullptr, fallback_, &dir, &error));
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

}  // namespace
}  // namespace platform::posix
