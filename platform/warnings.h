// The user-facing warning: a message box with one OK button and the stop
// icon on Windows; on Linux a desktop dialog when a display is available,
// else a line on standard error. Returns when the user has closed it; never
// blocks forever on a headless machine.
#ifndef TETHER_KELVOR_PLATFORM_WARNINGS_H_
#define TETHER_KELVOR_PLATFORM_WARNINGS_H_

namespace platform {

void ShowWarning(const char* text, const char* caption);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_WARNINGS_H_
