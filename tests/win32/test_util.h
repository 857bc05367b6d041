// Small helpers the Windows test programs share: waiting on a condition and
// reading a whole file.
#ifndef TETHER_KELVOR_TESTS_WIN32_TEST_UTIL_H_
#define TETHER_KELVOR_TESTS_WIN32_TEST_UTIL_H_

#include <windows.h>

#include <string>

namespace tkwin {

// Polls cond every 10 ms for up to timeoutMs.
template <typename F>
bool WaitFor(F cond, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!cond()) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
  return true;
}

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string ReadFileBytes(const std::string& path) {
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(f);
  return bytes;
}

}  // namespace tkwin

#endif  // TETHER_KELVOR_TESTS_WIN32_TEST_UTIL_H_
