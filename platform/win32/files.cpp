// The temporary folder and atomic file writes on Windows, through the 8-bit
// (ANSI) file functions.
#include <windows.h>

#include <string>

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

bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size) {
  if (finalPath.empty() || finalPath.back() == '\\' || finalPath.back() == '/' ||
      (data == nullptr && size > 0)) {
    return false;
  }
  const std::string tempPath = finalPath + ".tk-partial";
  HANDLE file = CreateFileA(tempPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    ok = WriteFile(file, data, chunk, &written, nullptr) && written == chunk;
    data += written;
    size -= written;
  }
  ok = ok && FlushFileBuffers(file);
  if (!CloseHandle(file)) ok = false;
  ok = ok && MoveFileExA(tempPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING);
  if (!ok) DeleteFileA(tempPath.c_str());
  return ok;
}

}  // namespace platform
