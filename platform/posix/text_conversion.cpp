// Placeholder until the text conversion lands.
#include "platform/text_conversion.h"

namespace platform {
size_t WideToCp932(const wchar_t*, char* out, size_t) { out[0] = 0; return 0; }
std::string Utf16ToAnsi(const char16_t*) { return std::string(); }
}  // namespace platform
