// Wide and UTF-16 text to the system's 8-bit text.
#ifndef TETHER_KELVOR_PLATFORM_TEXT_CONVERSION_H_
#define TETHER_KELVOR_PLATFORM_TEXT_CONVERSION_H_

#include <cstddef>
#include <string>

namespace platform {

// Converts to code page 932 (Japanese ANSI) into out, at most outSize - 1
// bytes, never splitting a double-byte character, always NUL-terminated.
// Characters without an equivalent become '?'. Returns the bytes written.
// REQUIRES: outSize > 0.
size_t WideToCp932(const wchar_t* text, char* out, size_t outSize);

// UTF-16 text to the process's ANSI code page, no best-fit mapping.
std::string Utf16ToAnsi(const char16_t* text);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_TEXT_CONVERSION_H_
