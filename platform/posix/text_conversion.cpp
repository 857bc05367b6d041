// Text conversion through glibc's iconv. Linux has no ANSI code page; the
// 8-bit text of this system is code page 932 everywhere, so UTF-16 text is
// converted to CP932 as well. Each character is converted on its own so an
// unconvertible one becomes '?' and a double-byte one is never split.
// glibc maps some characters one way only (U+00A5 to 0x5C, U+2014 to 0x815C);
// a character counts as convertible only when its bytes read back as itself,
// which is what refusing best-fit mapping means.
#include <cerrno>
#include <iconv.h>

#include <cstring>

#include "platform/text_conversion.h"

namespace platform {
namespace {

// One conversion descriptor per call: descriptors hold state and must not be
// shared between threads.
class Cp932Encoder {
 public:
  Cp932Encoder() : cd_(iconv_open("CP932", "WCHAR_T")), back_(iconv_open("WCHAR_T", "CP932")) {}
  ~Cp932Encoder() {
    if (cd_ != kNone) iconv_close(cd_);
    if (back_ != kNone) iconv_close(back_);
  }
  Cp932Encoder(const Cp932Encoder&) = delete;
  Cp932Encoder& operator=(const Cp932Encoder&) = delete;

  // Writes the CP932 bytes of one character to out (room for 4) and returns
  // their count; an unconvertible character gives "?".
  size_t Encode(wchar_t ch, char* out) {
    if (ch > 0 && ch < 0x80) {
      out[0] = static_cast<char>(ch);
      return 1;
    }
    if (cd_ == kNone || back_ == kNone) return Unknown(out);
    char* in = reinterpret_cast<char*>(&ch);
    size_t inLeft = sizeof ch;
    char* dst = out;
    size_t outLeft = 4;
    const size_t rc = iconv(cd_, &in, &inLeft, &dst, &outLeft);
    if (rc != 0 || inLeft != 0) {
      // rc > 0 counts irreversible conversions: refused as well.
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
      return Unknown(out);
    }
    const auto n = static_cast<size_t>(dst - out);
    wchar_t readBack = 0;
    char* src = out;
    size_t srcLeft = n;
    char* wide = reinterpret_cast<char*>(&readBack);
    size_t wideLeft = sizeof readBack;
    const size_t backRc = iconv(back_, &src, &srcLeft, &wide, &wideLeft);
    if (backRc != 0 || srcLeft != 0 || wideLeft != 0 || readBack != ch) {
      iconv(back_, nullptr, nullptr, nullptr, nullptr);
      return Unknown(out);
    }
    return n;
  }

 private:
  // iconv_open's failure value, as its manual defines it.
  static inline const iconv_t kNone =
      reinterpret_cast<iconv_t>(-1);  // NOLINT(performance-no-int-to-ptr)

  static size_t Unknown(char* out) {
    out[0] = '?';
    return 1;
  }

  iconv_t cd_;
  iconv_t back_;
};

}  // namespace

size_t WideToCp932(const wchar_t* text, char* out, size_t outSize) {
  size_t used = 0;
  if (text != nullptr) {
    Cp932Encoder encoder;
    for (const wchar_t* p = text; *p != L'\0'; ++p) {
      char bytes[4];
      const size_t n = encoder.Encode(*p, bytes);
      if (used + n > outSize - 1) break;
      std::memcpy(out + used, bytes, n);
      used += n;
    }
  }
  out[used] = '\0';
  return used;
}

std::string Utf16ToAnsi(const char16_t* text) {
  std::string result;
  if (text == nullptr) return result;
  Cp932Encoder encoder;
  for (const char16_t* p = text; *p != u'\0'; ++p) {
    char32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      result.push_back('?');  // a lone surrogate
      continue;
    }
    char bytes[4];
    result.append(bytes, encoder.Encode(static_cast<wchar_t>(cp), bytes));
  }
  return result;
}

}  // namespace platform
