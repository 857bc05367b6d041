// The temporary folder and atomic file writes on Windows, through the 8-bit
// (ANSI) file functions.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/held_partial_files.h"

namespace platform {

// Writes go to a prefixed partial file beside the target, and the finished file is then renamed
// into place, so a reader of the final name does not meet half-written data. CreateAtomicFile
// opens the partial file and registers it as held; Append fills it, and one of the two commits
// closes and renames it. The destructor deletes whatever was not committed and ends the hold. Two
// cleanup functions delete partial files outside that path: one goes through the held list, the
// other searches a folder by prefix.
const char kPathSeparator = '\\';
const char kPartialFilePrefix[] = ".tk-partial-";

std::string GetTempFolderPath() {
  char path[512];
  DWORD n = GetTempPathA(sizeof path, path);
  // When the buffer is too small, the call returns the size it needs instead of the length
  // written, so n >= sizeof path means path holds no usable text.
  if (n == 0 || n >= sizeof path) return ".\\";
  std::string folder(path, n);
  if (folder.back() != '\\') folder += '\\';
  return folder;
}

bool PathIsTaken(const std::string& path) {
  if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  const DWORD error = GetLastError();
  // Other errors, such as access denied, count as taken because they do not prove the name is
  // free.
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

unsigned ImageFileMode() { return 0666; }

namespace {

// Beside finalPath, under a name of the partial-file pattern.
std::string PartialPathFor(const std::string& finalPath) {
  // The partial file stays in the target's folder because MoveFileExA, without
  // MOVEFILE_COPY_ALLOWED, cannot move between volumes. "C:\a\b.jpg" gives
  // "C:\a\.tk-partial-b.jpg".
  const size_t slash = finalPath.find_last_of("\\/");
  const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
  return finalPath.substr(0, nameAt) + kPartialFilePrefix + finalPath.substr(nameAt);
}

class Win32AtomicFile : public AtomicFile {
 public:
  Win32AtomicFile(HANDLE file, std::string tempPath, std::string finalPath)
      : file_(file), tempPath_(std::move(tempPath)), finalPath_(std::move(finalPath)) {}

  ~Win32AtomicFile() override {
    // The handle must be closed first: it was opened without sharing, so deletion would fail while
    // it is open.
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (!committed_) DeleteFileA(tempPath_.c_str());
    LetGoPartialFile(tempPath_);
  }

  bool Append(const uint8_t* data, size_t size) override {
    // A failure sticks: once ok_ is false, later appends write nothing and neither commit can
    // succeed.
    ok_ = ok_ && file_ != INVALID_HANDLE_VALUE && (size == 0 || data != nullptr);
    while (ok_ && size > 0) {
      // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB.
      const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      DWORD written = 0;
      ok_ = WriteFile(file_, data, chunk, &written, nullptr) && written == chunk;
      data += written;
      size -= written;
    }
    return ok_;
  }

  bool Commit() override {
    // Write-through: the rename itself is on disk when the call returns.
    bool ok = Flush() && MoveFileExA(tempPath_.c_str(), finalPath_.c_str(),
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    committed_ = ok;
    return ok;
  }

  // Without MOVEFILE_REPLACE_EXISTING the move refuses a taken name.
  bool CommitAsNew(unsigned firstNumber, std::string* placedPath) override {
    if (!Flush()) return false;
    const size_t slash = finalPath_.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "" : finalPath_.substr(0, slash + 1);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
    const std::string name = finalPath_.substr(slash + 1);
    for (unsigned n = firstNumber; n <= kMaxFileNumber && !committed_; ++n) {
      const std::string candidate = folder + NumberedFileName(name, n);
      if (MoveFileExA(tempPath_.c_str(), candidate.c_str(), MOVEFILE_WRITE_THROUGH)) {
        committed_ = true;
        *placedPath = candidate;
      } else if (!PathIsTaken(candidate)) {
        // The name is free, so the move failed for another reason and higher numbers are not
        // tried.
        return false;
      }
    }
    return committed_;
  }

 private:
  // Closes the file even on failure, since the rename needs the handle gone. Clearing ok_ makes
  // this a one-time step: a second commit or a later Append returns false.
  bool Flush() {
    bool ok = ok_ && file_ != INVALID_HANDLE_VALUE && FlushFileBuffers(file_);
    if (file_ != INVALID_HANDLE_VALUE && !CloseHandle(file_)) ok = false;
    file_ = INVALID_HANDLE_VALUE;
    ok_ = false;
    return ok;
  }

  HANDLE file_;
  std::string tempPath_;
  std::string finalPath_;
  bool ok_ = true;
  bool committed_ = false;
};

}  // namespace

std::unique_ptr<AtomicFile> CreateAtomicFile(const std::string& finalPath) {
  if (finalPath.empty() || finalPath.back() == '\\' || finalPath.back() == '/') return nullptr;
  std::string tempPath = PartialPathFor(finalPath);
  // Shared with nobody: no other process can open or delete it meanwhile.
  HANDLE file = CreateFileA(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  // Must come before the return, which moves tempPath away.
  HoldPartialFile(tempPath);
  return std::make_unique<Win32AtomicFile>(file, std::move(tempPath), finalPath);
}

void RemoveOwnPartialFiles() {
  // An open file cannot be deleted here; what stays is removed at the next start.
  ForEachHeldPartialFile([](const std::string& path) { DeleteFileA(path.c_str()); });
}

int RemoveAbandonedPartialFiles(const std::string& folder) {
  std::string base = folder;
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA((base + kPartialFilePrefix + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    // In a do-while, continue still evaluates the condition, so the search advances past the
    // directory.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    // A file a running service holds refuses the deletion (sharing violation).
    if (DeleteFileA((base + found.cFileName).c_str())) ++removed;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return removed;
}

}  // namespace platform
