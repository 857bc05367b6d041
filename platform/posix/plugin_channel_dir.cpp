#include "platform/posix/plugin_channel_dir.h"

#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::posix {

bool ResolvePluginChannelDirectory(std::string* dir, std::string* error) {
  return ResolvePluginChannelDirectory(std::getenv("XDG_RUNTIME_DIR"),
                                       "/tmp/tether_kelvor-" + std::to_string(geteuid()), dir,
                                       error);
}

namespace {

// Someone else's folder, or one others may write to, could hold sockets or
// a lock file that another user planted. A symbolic link is followed only
// when it is the user's own.
bool IsPrivateDirectory(const char* path, uid_t uid) {
  struct stat st;
  if (lstat(path, &st) != 0) return false;
  if (S_ISLNK(st.st_mode) && (st.st_uid != uid || stat(path, &st) != 0)) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

bool ResolvePluginChannelDirectory(const char* runtimeDir, const std::string& fallback,
                                   std::string* dir, std::string* error) {
  const uid_t uid = geteuid();
  if (runtimeDir != nullptr && runtimeDir[0] != '\0' && IsPrivateDirectory(runtimeDir, uid)) {
    *dir = runtimeDir;
    return true;
  }

  struct stat st;
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + fallback + ": " + std::generic_category().message(errno);
    return false;
  }
  // lstat: a symlink planted by someone else must not redirect the sockets.
  if (lstat(fallback.c_str(), &st) != 0) {
    *error = "cannot inspect " + fallback + ": " + std::generic_category().message(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = fallback + " is not a directory";
    return false;
  }
  if (st.st_uid != uid) {
    *error = fallback + " is owned by another user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *error = fallback + " is open to group or others";
    return false;
  }
  *dir = fallback;
  return true;
}

}  // namespace platform::posix
