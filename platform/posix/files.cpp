// The temporary folder and atomic file writes on Linux.
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace platform {

const char kPathSeparator = '/';

std::string GetTempFolderPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

namespace {

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size) {
  if (finalPath.empty() || finalPath.back() == '/' || (data == nullptr && size > 0)) return false;
  const size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".")
                                                        : finalPath.substr(0, slash + 1);
  // A short fixed name: a long final name plus a suffix could exceed NAME_MAX.
  std::string pattern = folder + (slash == std::string::npos ? "/" : "") + ".tk-partial-XXXXXX";
  std::vector<char> tempPath(pattern.begin(), pattern.end());
  tempPath.push_back('\0');

  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data, size);
  ok = ok && ::fchmod(fd, 0644) == 0;
  ok = ok && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  ok = ok && ::rename(tempPath.data(), finalPath.c_str()) == 0;
  if (!ok) ::unlink(tempPath.data());
  return ok;
}

}  // namespace platform
