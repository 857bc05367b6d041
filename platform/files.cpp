// The whole-file write, the same on every platform over its AtomicFile.
#include "platform/files.h"

#include <memory>
#include <set>
#include <string>

#include "base/mutex.h"
#include "platform/held_partial_files.h"

namespace platform {

namespace {

struct HeldPartialFiles {
  base::Mutex lock;
  std::set<std::string> paths GUARDED_BY(lock);
};

HeldPartialFiles& Held() {
  static auto* held = new HeldPartialFiles();
  return *held;
}

}  // namespace

void HoldPartialFile(const std::string& path) {
  base::MutexLock lock(&Held().lock);
  Held().paths.insert(path);
}

void LetGoPartialFile(const std::string& path) {
  base::MutexLock lock(&Held().lock);
  Held().paths.erase(path);
}

void ForEachHeldPartialFile(void (*remove)(const std::string& path)) {
  base::MutexLock lock(&Held().lock);
  // remove must not call HoldPartialFile or LetGoPartialFile: both take this same lock and change
  // the set being walked.
  for (const std::string& path : Held().paths) remove(path);
}

std::string NumberedFileName(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const size_t dot = name.rfind('.');
  // Without a usable dot the stem is the whole name and the number goes last: with n = 2,
  // "a.tar.gz" gives "a.tar-2.gz" and ".jpg" gives ".jpg-2".
  const size_t stemEnd = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, stemEnd) + "-" + std::to_string(n) + name.substr(stemEnd);
}

bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size) {
  // Null data with size 0 passes and writes an empty file.
  if (data == nullptr && size > 0) return false;
  std::unique_ptr<AtomicFile> file = CreateAtomicFile(finalPath);
  // The first failing step skips the rest, and file, destroyed uncommitted, removes its temporary
  // file.
  return file && file->Append(data, size) && file->Commit();
}

}  // namespace platform
