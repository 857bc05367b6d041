// The temporary folder and atomic file writes on Linux.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/held_partial_files.h"

namespace platform {

const char kPathSeparator = '/';
const char kPartialFilePrefix[] = ".tk-partial-";

std::string GetTempFolderPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && dir[0] != '\0') ? dir : "/tmp";
  if (path.back() != '/') path += '/';
  return path;
}

bool PathIsTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The umask without changing it: umask() can only be read by setting it,
// which would race with files other threads create meanwhile.
bool ReadUmask(mode_t* mask) {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned value = 0;
    found = std::sscanf(line, "Umask: %o", &value) == 1;
    if (found) *mask = static_cast<mode_t>(value & 0777);
  }
  std::fclose(status);
  return found;
}

}  // namespace

unsigned ImageFileMode() {
  mode_t mask = 0;
  if (!ReadUmask(&mask)) {
    mask = ::umask(022);
    ::umask(mask);
  }
  return 0666 & ~static_cast<unsigned>(mask);
}

namespace {

// Renames from to to unless something has that name: 0, EEXIST, or the
// errno of another failure. A file system without RENAME_NOREPLACE gets a
// hard link, which refuses a taken name just as well.
int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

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
    if (!committed_) ::unlink(tempPath_.c_str());
    if (fd_ >= 0) ::close(fd_);  // lets go of the lock only once the file is gone
    LetGoPartialFile(tempPath_);
  }

  bool Append(const uint8_t* data, size_t size) override {
    ok_ = ok_ && fd_ >= 0 && (size == 0 || data != nullptr) && WriteAll(fd_, data, size);
    if (ok_) StartWriteBack(size);
    return ok_;
  }

  bool Commit() override {
    bool ok = Flush() && ::rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
    committed_ = ok;
    ok = CloseFile() && ok;
    if (ok) SyncFolder();
    return ok;
  }

  bool CommitAsNew(unsigned firstNumber, std::string* placedPath) override {
    if (!Flush()) return false;
    const size_t slash = finalPath_.rfind('/');
    const std::string name = finalPath_.substr(slash + 1);
    for (unsigned n = firstNumber; n <= kMaxFileNumber && !committed_; ++n) {
      const std::string candidate = folder_ + NumberedFileName(name, n);
      const int error = RenameNoReplace(tempPath_.c_str(), candidate.c_str());
      if (error == EEXIST) continue;
      if (error != 0) return false;
      committed_ = true;
      *placedPath = candidate;
    }
    const bool closed = CloseFile();
    if (committed_) SyncFolder();
    return committed_ && closed;
  }

 private:
  // Gives the file its mode and puts it on disk, once; later appends fail.
  // The file stays open, and so locked, until its name is final.
  bool Flush() {
    const bool ok = ok_ && fd_ >= 0 && ::fchmod(fd_, ImageFileMode()) == 0 && ::fsync(fd_) == 0;
    ok_ = false;
    return ok;
  }

  // Starts putting each written MiB on disk while the rest streams in, so
  // that the fsync at the end waits for the last part alone. Failures show
  // at that fsync.
  void StartWriteBack(size_t appended) {
    written_ += appended;
    if (written_ - writeBackFrom_ < kWriteBackStep) return;
    ::sync_file_range(fd_, static_cast<off_t>(writeBackFrom_),
                      static_cast<off_t>(written_ - writeBackFrom_), SYNC_FILE_RANGE_WRITE);
    writeBackFrom_ = written_;
  }

  bool CloseFile() {
    const bool ok = fd_ < 0 || ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

  // The new name lasts a power cut only once the folder is on disk too.
  void SyncFolder() {
    const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  int fd_;
  std::string tempPath_;
  std::string finalPath_;
  std::string folder_;
  bool ok_ = true;
  bool committed_ = false;
  static constexpr uint64_t kWriteBackStep = 1 << 20;
  uint64_t written_ = 0;
  uint64_t writeBackFrom_ = 0;
};

}  // namespace

namespace {

// A new partial file in folder, created and locked; -1 when it cannot be.
// A service cleaning up at start may lock and remove a file between its
// creation and our lock, so a file whose name no longer leads to it is
// made again.
int CreateHeldPartialFile(const std::string& folder, std::string* path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A short fixed name: a long final name plus a suffix could exceed NAME_MAX.
    std::string pattern = folder + kPartialFilePrefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) return -1;
    struct stat opened {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::lstat(name.data(), &named) == 0 && SameFile(opened, named)) {
      *path = name.data();
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::unique_ptr<AtomicFile> CreateAtomicFile(const std::string& finalPath) {
  if (finalPath.empty() || finalPath.back() == '/') return nullptr;
  const size_t slash = finalPath.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string("./") : finalPath.substr(0, slash + 1);
  std::string tempPath;
  const int fd = CreateHeldPartialFile(folder, &tempPath);
  if (fd < 0) return nullptr;
  HoldPartialFile(tempPath);
  return std::make_unique<PosixAtomicFile>(fd, tempPath, finalPath, folder);
}

void RemoveOwnPartialFiles() {
  ForEachHeldPartialFile([](const std::string& path) { ::unlink(path.c_str()); });
}

int RemoveAbandonedPartialFiles(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + '/';
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, kPartialFilePrefix, sizeof kPartialFilePrefix - 1) != 0) {
      continue;
    }
    const std::string path = base + entry->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    // Held by a running service: the lock is refused. Removed only while we
    // hold it and the name still leads to the file we locked.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
        ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named) &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform
