// The user-facing warning on Windows: a modal message box with one OK button
// and the stop icon, owned by no window.
#include <windows.h>

#include "platform/warnings.h"

namespace platform {

void ShowWarning(const char* text, const char* caption) {
  MessageBoxA(nullptr, text, caption, MB_OK | MB_ICONSTOP);
}

}  // namespace platform
