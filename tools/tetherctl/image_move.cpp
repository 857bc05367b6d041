#include "tools/tetherctl/image_move.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/files.h"
#include "tools/tetherctl/file_naming.h"

namespace tetherctl {
namespace {

// More than any folder a photographer keeps; a bound, not a limit in use.
constexpr int kMaxSuffix = 100000;

std::string Why(const std::string& what) {
  return what + ": " + std::generic_category().message(errno);
}

// An image's mode follows the umask, however it reaches the folder. The
// link shares the source's inode, so the source gets the mode first.
void GiveImageMode(const std::string& file) {
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  fchmod(fd, static_cast<mode_t>(platform::ImageFileMode()));
  close(fd);
}

void SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The file system that has no sendfile between these two files says so on
// the first call, before a byte has moved.
bool SendfileUnsupported(int error) { return error == EINVAL || error == ENOSYS; }

bool ReadWriteCopy(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// The whole of in into out: in the kernel with sendfile where it can, else
// through a buffer.
bool CopyBytes(int in, int out) {
  constexpr size_t kChunk = size_t{1} << 30;
  for (bool first = true;; first = false) {
    ssize_t n = sendfile(out, in, nullptr, kChunk);
    if (n == 0) return true;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    return first && SendfileUnsupported(errno) && ReadWriteCopy(in, out);
  }
}

// Copies source into a fresh hidden file in dir, synced to disk.
bool CopyToTemporary(const std::string& source, const std::string& dir, std::string* temporary,
                     std::string* error) {
  int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = Why("cannot read " + source);
    return false;
  }
  std::string pattern = dir + "/.tetherctl-XXXXXX";
  int out = mkostemp(pattern.data(), O_CLOEXEC);
  if (out < 0) {
    *error = Why("cannot create a file in " + dir);
    close(in);
    return false;
  }
  bool ok = CopyBytes(in, out);
  if (!ok || fchmod(out, static_cast<mode_t>(platform::ImageFileMode())) != 0 || fsync(out) != 0) {
    ok = false;
    *error = Why("cannot copy " + source + " into " + dir);
  }
  close(out);
  close(in);
  if (!ok) {
    unlink(pattern.c_str());
    return false;
  }
  *temporary = pattern;
  return true;
}

// Puts from at a free name in dir: 0 done, EEXIST never (it goes on to the
// next suffix), else the errno of the failure.
int PlaceUnderFreeName(const std::string& from, const std::string& dir, const std::string& name,
                       std::string* path) {
  for (int n = 0; n < kMaxSuffix; ++n) {
    const std::string target = dir + "/" + (n == 0 ? name : SuffixedName(name, n));
    if (link(from.c_str(), target.c_str()) == 0) {
      unlink(from.c_str());
      *path = target;
      return 0;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
    // No hard links on this file system: test, then rename.
    if (access(target.c_str(), F_OK) == 0) continue;
    if (rename(from.c_str(), target.c_str()) != 0) return errno;
    *path = target;
    return 0;
  }
  return EEXIST;
}

int Place(const std::string& from, const std::string& dir, const std::string& name, bool overwrite,
          std::string* path) {
  if (!overwrite) return PlaceUnderFreeName(from, dir, name, path);
  const std::string target = dir + "/" + name;
  if (rename(from.c_str(), target.c_str()) != 0) return errno;
  *path = target;
  return 0;
}

}  // namespace

bool MoveImage(const std::string& source, const std::string& dir, const std::string& name,
               bool overwrite, std::string* path, std::string* error) {
  GiveImageMode(source);
  int rc = Place(source, dir, name, overwrite, path);
  if (rc == 0) {
    SyncDirectory(dir);
    return true;
  }
  std::string temporary;
  if (rc == EXDEV) {
    std::string why;
    if (!CopyToTemporary(source, dir, &temporary, &why)) {
      *error = why + "; the image stays at " + source;
      return false;
    }
    rc = Place(temporary, dir, name, overwrite, path);
    if (rc == 0) {
      SyncDirectory(dir);
      unlink(source.c_str());
      return true;
    }
    unlink(temporary.c_str());
  }
  *error = "cannot move " + source + " to " + dir + "/" + name + ": " +
           std::generic_category().message(rc) + "; the image stays at " + source;
  return false;
}

}  // namespace tetherctl
