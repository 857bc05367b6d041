// Placeholder until the warning dialog lands.
#include "platform/warnings.h"

namespace platform {
void ShowWarning(const char*, const char*) {}
}  // namespace platform
