// The whole-file write, the same on every platform over its AtomicFile.
#include "platform/files.h"

#include <memory>
#include <string>

namespace platform {

std::string NumberedFileName(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  const size_t stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, stemEnd) + "-" + std::to_string(n) + name.substr(stemEnd);
}

bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size) {
  if (data == nullptr && size > 0) return false;
  std::unique_ptr<AtomicFile> file = CreateAtomicFile(finalPath);
  return file && file->Append(data, size) && file->Commit();
}

}  // namespace platform
