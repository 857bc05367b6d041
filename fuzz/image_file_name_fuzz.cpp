// The safe file name maker over any name a camera may send: whatever the
// bytes, the result is one file name that keeps the path inside the
// temporary folder on Linux and on Windows. Input: the object format (2
// bytes), the handle (4), the room for the name (1), then the name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/byte_order.h"
#include "camera/session/session_internal.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Windows opens these as devices, whatever follows the dot.
bool IsDeviceName(const std::string& name) {
  std::string stem = Upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

void RequireStaysInsideTheFolder(const std::string& name, size_t room) {
  Require(name.size() < room);
  Require(name.size() <= 200);
  if (room <= 1) return;
  Require(!name.empty());
  // Not a step up or a stay in place, on either platform.
  Require(name.find_first_not_of(". ") != std::string::npos);
  for (unsigned char c : name) {
    // Folder separators, drive and stream colons, wildcards, controls.
    Require(c >= 0x20 && c != 0x7F && std::strchr("/\\:*?\"<>|", c) == nullptr);
  }
  // Windows drops trailing dots and blanks, which could make two names one.
  Require(name.back() != '.' && name.back() != ' ');
  Require(!IsDeviceName(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint16_t format = base::DecodeFixed16(data);
  const uint32_t handle = base::DecodeFixed32(data + 2);
  const uint32_t room = data[6] == 0 ? 256 : data[6];
  // The camera's name reaches the maker as NUL-terminated text.
  const std::string cameraName(reinterpret_cast<const char*>(data + 7), size - 7);

  char out[257];
  std::memset(out, 0x5A, sizeof out);
  camera_session::MakeSafeImageFileName(cameraName.c_str(), format, handle, out, room);
  Require(std::memchr(out, '\0', room) != nullptr);
  RequireStaysInsideTheFolder(out, room);
  Require(out[room] == 0x5A);  // nothing written past the room given
  return 0;
}
