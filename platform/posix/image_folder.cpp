// The private image folder on Linux.
#include "platform/image_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {

// Another user could plant names there: the folder is writable by others,
// or by a group other than this user's own (a user-private group with umask
// 002 makes every folder group-writable), or it is someone else's (whose
// owner may rename what is in it).
bool SharedWithOthers(const std::string& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid()) ||
         st.st_uid != ::geteuid();
}

// Why path is not a private folder of this user's; "" when it is. lstat: a
// link planted by someone else must not redirect the images.
std::string WhyNotPrivate(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return "cannot inspect " + path + ": " + std::generic_category().message(errno);
  }
  if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  if (st.st_uid != ::geteuid()) return path + " is owned by another user";
  if ((st.st_mode & 077) != 0) return path + " is open to group or others";
  return "";
}

std::string MakeFolderOfMadeUpName(const std::string& prefix) {
  std::vector<char> pattern(prefix.begin(), prefix.end());
  for (char c : std::string("-XXXXXX")) pattern.push_back(c);
  pattern.push_back('\0');
  if (::mkdtemp(pattern.data()) == nullptr) return "";  // mode 0700
  return pattern.data();
}

std::string FixedFolderName(const std::string& temp) {
  return temp + "tether_kelvor-images-" + std::to_string(::geteuid());
}

}  // namespace

std::string ExistingImageFolder() {
  std::string temp = GetTempFolderPath();
  if (!SharedWithOthers(temp)) return temp;
  const std::string fixed = FixedFolderName(temp);
  return WhyNotPrivate(fixed).empty() ? fixed + "/" : "";
}

std::string ImageFolder::Path() {
  std::string temp = GetTempFolderPath();
  if (!SharedWithOthers(temp)) return temp;
  if (temp != temp_) {
    temp_ = temp;
    private_.clear();
    fixedNameFailed_ = false;
  }
  if (!private_.empty() && WhyNotPrivate(private_).empty()) return private_ + "/";
  private_.clear();
  const std::string fixed = FixedFolderName(temp);
  if (fixedNameFailed_) {
    private_ = MakeFolderOfMadeUpName(fixed);
  } else {
    std::string why;
    if (::mkdir(fixed.c_str(), 0700) != 0 && errno != EEXIST) {
      why = "cannot create " + fixed + ": " + std::generic_category().message(errno);
    } else {
      why = WhyNotPrivate(fixed);
    }
    if (why.empty()) return (private_ = fixed) + "/";
    fixedNameFailed_ = true;
    private_ = MakeFolderOfMadeUpName(fixed);
    std::fprintf(stderr, "tether_kelvor: %s; images go to %s instead\n", why.c_str(),
                 private_.empty() ? "no folder (none can be made there)" : private_.c_str());
  }
  return private_.empty() ? "" : private_ + "/";
}

}  // namespace platform
