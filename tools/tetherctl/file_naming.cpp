#include "tools/tetherctl/file_naming.h"

#include <cstdio>

namespace tetherctl {
namespace {

constexpr char kTokens[] = "fCnYmdHMS%";

bool LeavesFolder(const std::string& name) {
  return name.find('/') != std::string::npos || name == "." || name == "..";
}

std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string Token(char token, const NameSource& source) {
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
      std::snprintf(text, sizeof text, "%04ld", source.number);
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
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 == pattern.size())
      return "the pattern ends in a lone '%' (write %% for a percent sign)";
    const char token = pattern[++i];
    if (std::string(kTokens).find(token) == std::string::npos) {
      return std::string("unknown token %") + token + " in the pattern";
    }
  }
  // Tokens are checked by their letters alone: a sample expansion shows a
  // '/' or ".." that the literal text brings.
  std::string literal;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%') {
      literal += pattern[++i] == '%' ? "%" : "x";
    } else {
      literal += pattern[i];
    }
  }
  if (LeavesFolder(literal) || literal.find("..") != std::string::npos)
    return "the pattern would leave the output folder ('/' or '..')";
  return "";
}

bool ExpandFilePattern(const std::string& pattern, const NameSource& source, std::string* name,
                       std::string* error) {
  std::string out;
  if (pattern.empty()) {
    out = source.cameraFileName;
  } else {
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] == '%' && i + 1 < pattern.size()) {
        out += Token(pattern[++i], source);
      } else {
        out += pattern[i];
      }
    }
  }
  if (out.empty() || LeavesFolder(out)) {
    *error = "the name \"" + out + "\" made of the camera's file name \"" + source.cameraFileName +
             "\" would leave the output folder";
    return false;
  }
  *name = out;
  return true;
}

std::string SuffixedName(const std::string& name, int n) {
  std::string stem;
  std::string extension;
  SplitExtension(name, &stem, &extension);
  return stem + "-" + std::to_string(n) + (extension.empty() ? "" : "." + extension);
}

}  // namespace tetherctl
