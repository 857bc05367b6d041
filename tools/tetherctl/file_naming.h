// How tetherctl names a saved image: a pattern of tokens expanded from the
// camera's file name, a running number and the local time, and a "-N"
// suffix before the extension when the name is taken. Pure functions.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_FILE_NAMING_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_FILE_NAMING_H_

#include <ctime>
#include <string>
#include <vector>

namespace tetherctl {

// What a pattern's tokens are made from.
struct NameSource {
  std::string cameraFileName;  // the camera's own name, e.g. "KQX00001.JPG"
  long number = 1;             // %n (four digits, or as many as %03n says)
  std::tm time{};              // %Y %m %d %H %M %S: local time of the download
};

// Empty when pattern can be used, else why not: an unknown token, a
// trailing '%', or a '/' or ".." that would leave the output folder.
std::string CheckFilePattern(const std::string& pattern);

// The file name for source; an empty pattern keeps the camera's name. False
// (and *error says why) when the result would leave the output folder or is
// empty, which a camera's name with a '/' in it can cause.
bool ExpandFilePattern(const std::string& pattern, const NameSource& source, std::string* name,
                       std::string* error);

// The highest %n among names that pattern could have made, so that a new
// run numbers on from it; 0 when none matches or the pattern has no %n.
long HighestNumber(const std::string& pattern, const std::vector<std::string>& names);

// name with "-N" before its extension (the last '.' not leading the name):
// SuffixedName("KQX00001.JPG", 2) is "KQX00001-2.JPG".
std::string SuffixedName(const std::string& name, int n);

// Splits name at its extension: "a.b.JPG" -> "a.b" and "JPG"; no dot (or
// only a leading one) -> the whole name and "".
void SplitExtension(const std::string& name, std::string* stem, std::string* extension);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_FILE_NAMING_H_
