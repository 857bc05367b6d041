// Placeholder until the timer and file services land.
#include "platform/files.h"
#include "platform/poll_timer.h"

namespace platform {
const char kPathSeparator = '/';
uint32_t StartPeriodicTimer(uint32_t, TimerCallback) { return 0; }
void KillPeriodicTimer(uint32_t) {}
std::string GetTempFolderPath() { return "/tmp/"; }
bool WriteFileAtomically(const std::string&, const uint8_t*, size_t) { return false; }
}  // namespace platform
