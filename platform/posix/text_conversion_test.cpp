/*
 * Runs tables of cases through two CP932 conversions: one from wide text into a caller's buffer of
 * limited size, returning the byte count, and one from UTF-16 into a returned string. Both tables
 * expect a question mark in place of each character that has no mapping.
 */
#include "platform/text_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(TextConversionTest, WideToCp932) {
  const struct Case {
    const char* name;
    const wchar_t* text;
    // Counts the terminating NUL and must not exceed the 32 bytes of out. With 3, two bytes are
    // left for text, so "a" fits but the two bytes of U+3042 after it do not.
    size_t outSize;
    std::string expected;
  } cases[] = {
      {"ASCII", L"Kelvor Z-1", 32, "Kelvor Z-1"},
      {"kana become two bytes", L"\u3042\u30a2", 32, "\x82\xa0\x83\x41"},
      {"half-width kana stay one byte", L"\uff71", 32, "\xb1"},
      {"kanji", L"\u8868", 32, "\x95\x5c"},
      {"truncated to outSize - 1", L"abcdef", 4, "abc"},
      {"a double-byte character is never split", L"a\u3042", 3, "a"},
      {"a double-byte character that fits", L"a\u3042", 4, "a\x82\xa0"},
      {"room for the NUL only", L"abc", 1, ""},
      {"unconvertible characters become ?", L"caf\u00e9 \u4e02", 32, "caf? ?"},
      {"one-way mappings are refused", L"\u00a5\u2014", 32, "??"},
      {"empty", L"", 8, ""},
  };
  for (const Case& c : cases) {
    char out[32];
    // The filler exposes a missing terminator: out[n] would still be 'x'.
    std::memset(out, 'x', sizeof out);
    const size_t n = platform::WideToCp932(c.text, out, c.outSize);
    EXPECT_EQ(n, c.expected.size()) << c.name;
    EXPECT_EQ(std::string(out), c.expected) << c.name;
    EXPECT_EQ(out[n], '\0') << c.name;
  }
}

TEST(TextConversionTest, Utf16ToAnsiIsCp932) {
  const struct Case {
    const char* name;
    const char16_t* text;
    std::string expected;
  } cases[] = {
      {"ASCII", u"Tether Kelvor", "Tether Kelvor"},
      {"kana", u"\u3042\u30a2", "\x82\xa0\x83\x41"},
      {"unconvertible", u"\u00e9", "?"},
      {"a surrogate pair is one character", u"a\U0001f600b", "a?b"},
      {"a lone surrogate",
       u"a\xd800"
       "b",
       "a?b"},
      {"empty", u"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::Utf16ToAnsi(c.text), c.expected) << c.name;
  }
  // A null pointer gives the same result as empty text.
  EXPECT_EQ(platform::Utf16ToAnsi(nullptr), "");
}

}  // namespace
