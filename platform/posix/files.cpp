// The temporary folder and atomic file writes on Linux.
#include "platform/files.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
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

class PosixAtomicFile : public AtomicFile {
 public:
  PosixAtomicFile(int fd, std::string tempPath, std::string finalPath, std::string folder)
      : fd_(fd),
        tempPath_(std::move(tempPath)),
        finalPath_(std::move(finalPath)),
        folder_(std::move(folder)) {}

  ~PosixAtomicFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tempPath_.c_str());
  }

  bool Append(const uint8_t* data, size_t size) override {
    ok_ = ok_ && fd_ >= 0 && (size == 0 || data != nullptr) && WriteAll(fd_, data, size);
    return ok_;
  }

  bool Commit() override {
    bool ok = ok_ && fd_ >= 0 && ::fchmod(fd_, 0644) == 0 && ::fsync(fd_) == 0;
    if (fd_ >= 0 && ::close(fd_) != 0) ok = false;
    fd_ = -1;
    ok = ok && ::rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
    committed_ = ok;
    ok_ = false;
    // The new name lasts a power cut only once the folder is on disk too.
    if (ok) {
      const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
      }
    }
    return ok;
  }

 private:
  int fd_;
  std::string tempPath_;
  std::string finalPath_;
  std::string folder_;
  bool ok_ = true;
  bool committed_ = false;
};

}  // namespace

std::unique_ptr<AtomicFile> CreateAtomicFile(const std::string& finalPath) {
  if (finalPath.empty() || finalPath.back() == '/') return nullptr;
  const size_t slash = finalPath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string("./") : finalPath.substr(0, slash + 1);
  // A short fixed name: a long final name plus a suffix could exceed NAME_MAX.
  std::string pattern = folder + ".tk-partial-XXXXXX";
  std::vector<char> tempPath(pattern.begin(), pattern.end());
  tempPath.push_back('\0');
  const int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) return nullptr;
  return std::make_unique<PosixAtomicFile>(fd, std::string(tempPath.data()), finalPath, folder);
}

}  // namespace platform
