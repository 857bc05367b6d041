// The temporary folder and atomic file writes on Windows, through the 8-bit
// (ANSI) file functions.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/files.h"

namespace platform {

const char kPathSeparator = '\\';

std::string GetTempFolderPath() {
  char path[512];
  DWORD n = GetTempPathA(sizeof path, path);
  if (n == 0 || n >= sizeof path) return std::string(".\\");
  std::string folder(path, n);
  if (folder.back() != '\\') folder += '\\';
  return folder;
}

namespace {

class Win32AtomicFile : public AtomicFile {
 public:
  Win32AtomicFile(HANDLE file, std::string tempPath, std::string finalPath)
      : file_(file), tempPath_(std::move(tempPath)), finalPath_(std::move(finalPath)) {}

  ~Win32AtomicFile() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    if (!committed_) DeleteFileA(tempPath_.c_str());
  }

  bool Append(const uint8_t* data, size_t size) override {
    ok_ = ok_ && file_ != INVALID_HANDLE_VALUE && (size == 0 || data != nullptr);
    while (ok_ && size > 0) {
      const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      DWORD written = 0;
      ok_ = WriteFile(file_, data, chunk, &written, nullptr) && written == chunk;
      data += written;
      size -= written;
    }
    return ok_;
  }

  bool Commit() override {
    bool ok = ok_ && file_ != INVALID_HANDLE_VALUE && FlushFileBuffers(file_);
    if (file_ != INVALID_HANDLE_VALUE && !CloseHandle(file_)) ok = false;
    file_ = INVALID_HANDLE_VALUE;
    // Write-through: the rename itself is on disk when the call returns.
    ok = ok && MoveFileExA(tempPath_.c_str(), finalPath_.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    committed_ = ok;
    ok_ = false;
    return ok;
  }

 private:
  HANDLE file_;
  std::string tempPath_;
  std::string finalPath_;
  bool ok_ = true;
  bool committed_ = false;
};

}  // namespace

std::unique_ptr<AtomicFile> CreateAtomicFile(const std::string& finalPath) {
  if (finalPath.empty() || finalPath.back() == '\\' || finalPath.back() == '/') return nullptr;
  std::string tempPath = finalPath + ".tk-partial";
  HANDLE file = CreateFileA(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32AtomicFile>(file, std::move(tempPath), finalPath);
}

}  // namespace platform
