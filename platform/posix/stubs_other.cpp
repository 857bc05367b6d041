// Placeholder until the text, warning and main-loop services land.
#include "platform/main_loop.h"
#include "platform/text_conversion.h"
#include "platform/warnings.h"

namespace platform {
size_t WideToCp932(const wchar_t*, char* out, size_t) { out[0] = 0; return 0; }
std::string Utf16ToAnsi(const char16_t*) { return std::string(); }
void ShowWarning(const char*, const char*) {}
bool RunMainLoop(DevicesChangedCallback) { return false; }
void QuitMainLoop() {}
}  // namespace platform
