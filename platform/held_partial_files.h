// The partial files this process holds while it writes them, so that every
// way out can remove them. Used by the files backends only. Any thread may
// call these; the list is never destroyed, since any thread may end the
// process.
#pragma once

#include <string>

namespace platform {

void HoldPartialFile(const std::string& path);
void LetGoPartialFile(const std::string& path);
// Calls remove on each held path, under the list's lock.
void ForEachHeldPartialFile(void (*remove)(const std::string& path));

}  // namespace platform
