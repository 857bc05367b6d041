/*
 * Expands a name pattern into a file name and, the other way round, reads running numbers back out
 * of existing names. ParseToken is the one reader of a '%' token, so checking, expanding and
 * matching agree on what counts as one. CheckFilePattern judges only the pattern's own text;
 * ExpandFilePattern tests the finished name as well, because the camera's part is known only then.
 * Nothing is kept between calls.
 */
#include "tools/tetherctl/file_naming.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace tetherctl {
namespace {

// A letter added here needs its own case in Token, whose default writes '%', and one in
// HighestNumber unless it expands to digits alone.
constexpr char kTokens[] = "fCnYmdHMS%";
constexpr int kDefaultWidth = 4;

// One "%..." token at pattern[at] (the '%'): its letter, the width of a
// "%03n", and where the text after it starts. False when it does not parse.
struct ParsedToken {
  char letter = 0;
  int width = kDefaultWidth;
  size_t next = 0;
};

bool ParseToken(const std::string& pattern, size_t at, ParsedToken* token, std::string* why) {
  size_t i = at + 1;
  // -1 means no digits were written, which keeps %n (default width) apart from %0n (width 0,
  // refused below).
  int width = -1;
  // The bound keeps a long run of digits from overflowing width: "%1000n" stops at 100 and takes
  // the last '0' for the letter, which is unknown.
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && width < 100) {
    width = (width < 0 ? 0 : width * 10) + (pattern[i] - '0');
    ++i;
  }
  if (i == pattern.size()) {
    *why = "the pattern ends in a lone '%' (write %% for a percent sign)";
    return false;
  }
  token->letter = pattern[i];
  token->next = i + 1;
  if (std::string(kTokens).find(token->letter) == std::string::npos) {
    *why = std::string("unknown token %") + token->letter + " in the pattern";
    return false;
  }
  if (width >= 0 && (token->letter != 'n' || width < 1 || width > 9)) {
    *why = "a width goes only with %n, from 1 to 9 digits (%03n)";
    return false;
  }
  if (width > 0) token->width = width;
  return true;
}

// Without a '/', only these two whole names mean a directory; "a..b" is an ordinary file name
// here.
bool LeavesFolder(const std::string& name) {
  return name.find('/') != std::string::npos || name == "." || name == "..";
}

std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string Token(const ParsedToken& parsed, const NameSource& source) {
  const char token = parsed.letter;
  std::string stem;
  std::string extension;
  SplitExtension(source.cameraFileName, &stem, &extension);
  char text[32];
  switch (token) {
    case 'f':
      return stem;
    case 'C':
      return extension;
    case 'n':
      // The width is a minimum: at four, 7 becomes "0007" and 12345 stays whole.
      std::snprintf(text, sizeof text, "%0*ld", parsed.width, source.number);
      return text;
    case 'Y':
      std::snprintf(text, sizeof text, "%04d", source.time.tm_year + 1900);
      return text;
    case 'm':
      return TwoDigits(source.time.tm_mon + 1);
    case 'd':
      return TwoDigits(source.time.tm_mday);
    case 'H':
      return TwoDigits(source.time.tm_hour);
    case 'M':
      return TwoDigits(source.time.tm_min);
    case 'S':
      return TwoDigits(source.time.tm_sec);
    default:
      return "%";
  }
}

}  // namespace

// stem is written before name is read again for the extension, so stem must not point to name
// itself.
void SplitExtension(const std::string& name, std::string* stem, std::string* extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    *stem = name;
    extension->clear();
    return;
  }
  *stem = name.substr(0, dot);
  *extension = name.substr(dot + 1);
}

std::string CheckFilePattern(const std::string& pattern) {
  // Tokens are checked by their letters alone: a sample expansion shows a
  // '/' or ".." that the literal text brings.
  std::string literal;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      literal += pattern[i++];
      continue;
    }
    ParsedToken token;
    std::string why;
    if (!ParseToken(pattern, i, &token, &why)) return why;
    // A token other than %% counts as one letter, so "%f..%C" becomes "x..x" and is refused for
    // its literal dots.
    literal += token.letter == '%' ? "%" : "x";
    i = token.next;
  }
  if (LeavesFolder(literal) || literal.find("..") != std::string::npos)
    return "the pattern would leave the output folder ('/' or '..')";
  return "";
}

bool ExpandFilePattern(const std::string& pattern, const NameSource& source, std::string* name,
                       std::string* error) {
  std::string out;
  if (pattern.empty()) out = source.cameraFileName;
  for (size_t i = 0; i < pattern.size();) {
    ParsedToken token;
    std::string why;
    if (pattern[i] == '%' && ParseToken(pattern, i, &token, &why)) {
      out += Token(token, source);
      i = token.next;
    } else {
      // Takes plain text and also a '%' that does not parse, one character at a time: "%q" stays
      // "%q".
      out += pattern[i++];
    }
  }
  // On failure *name keeps its old value.
  if (out.empty() || LeavesFolder(out)) {
    *error = "the name \"" + out + "\" made of the camera's file name \"" + source.cameraFileName +
             "\" would leave the output folder";
    return false;
  }
  *name = out;
  return true;
}

long HighestNumber(const std::string& pattern, const std::vector<std::string>& names) {
  // The pattern as a regular expression: %n captures its digits, the other
  // tokens match what they can expand to.
  std::string expression;
  bool numbered = false;
  for (size_t i = 0; i < pattern.size();) {
    ParsedToken token;
    std::string why;
    if (pattern[i] != '%' || !ParseToken(pattern, i, &token, &why)) {
      const char c = pattern[i++];
      // Escaping makes literal text match only itself. It also leaves %n as the only source of
      // capture groups, which taking the last group below relies on.
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) expression += '\\';
      expression += c;
      continue;
    }
    i = token.next;
    switch (token.letter) {
      case 'n':
        // 18 digits fit a 64-bit long, so stol does not throw. The width in %03n plays no part:
        // numbers of other lengths count too.
        expression += "([0-9]{1,18})";
        numbered = true;
        break;
      case '%':
        expression += "%";
        break;
      case 'f':
      case 'C':
        expression += ".*";
        break;
      default:
        expression += "[0-9]+";
    }
  }
  if (!numbered) return 0;
  const std::regex re(expression);
  long highest = 0;
  for (const std::string& name : names) {
    std::smatch match;
    // The whole name has to match: for "shoot-%n.%C", "shoot-0012.KRW" gives 12 and
    // "shoot-0012-1.JPG" is passed over.
    if (!std::regex_match(name, match, re)) continue;
    // With %n twice, the last one counts; they hold the same number.
    highest = std::max(highest, std::stol(match[match.size() - 1].str()));
  }
  return highest;
}

std::string SuffixedName(const std::string& name, int n) {
  std::string stem;
  std::string extension;
  SplitExtension(name, &stem, &extension);
  return stem + "-" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
}

}  // namespace tetherctl
