// The whole-file write, the same on every platform over its AtomicFile.
#include "platform/files.h"

#include <memory>
#include <string>

namespace platform {

bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size) {
  if (data == nullptr && size > 0) return false;
  std::unique_ptr<AtomicFile> file = CreateAtomicFile(finalPath);
  return file && file->Append(data, size) && file->Commit();
}

}  // namespace platform
