// Placeholder until the main loop lands.
#include "platform/main_loop.h"

namespace platform {
bool RunMainLoop(DevicesChangedCallback) { return false; }
void QuitMainLoop() {}
}  // namespace platform
