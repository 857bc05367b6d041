// Text conversion on Windows with WideCharToMultiByte. Best-fit mapping is
// refused in both directions of use, so a character without an exact
// equivalent becomes the code page's default character ('?'), as on Linux.
#include <windows.h>

#include <string>

#include "platform/text_conversion.h"

namespace platform {
namespace {

constexpr UINT kJapaneseAnsi = 932;

std::string Convert(UINT codePage, const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return {};
  int n =
      WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, text, -1, out.data(), n, nullptr,
                          nullptr);
  if (n <= 1) return {};
  out.resize(static_cast<size_t>(n) - 1);
  return out;
}

}  // namespace

size_t WideToCp932(const wchar_t* text, char* out, size_t outSize) {
  const std::string bytes = Convert(kJapaneseAnsi, text);
  size_t used = 0;
  while (used < bytes.size()) {
    const size_t width = IsDBCSLeadByteEx(kJapaneseAnsi, static_cast<BYTE>(bytes[used])) ? 2 : 1;
    if (used + width > outSize - 1 || used + width > bytes.size()) break;
    used += width;
  }
  bytes.copy(out, used);
  out[used] = '\0';
  return used;
}

std::string Utf16ToAnsi(const char16_t* text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");
  return Convert(CP_ACP, reinterpret_cast<const wchar_t*>(text));
}

}  // namespace platform
