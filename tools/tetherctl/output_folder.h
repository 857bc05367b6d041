// The output folder of `tetherctl tether`, checked before the camera fires:
// an image that cannot be saved is better refused before it is taken.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_OUTPUT_FOLDER_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_OUTPUT_FOLDER_H_

#include <string>
#include <vector>

namespace tetherctl {

// Creates dir when missing and writes (then removes) a file in it. Empty
// when images can be saved there, else why not, in a plain line.
std::string PrepareOutputFolder(const std::string& dir);

// The names in dir; none when it cannot be read.
std::vector<std::string> FolderNames(const std::string& dir);

// path with every run of slashes made one ("/tmp/x//A.JPG" -> "/tmp/x/A.JPG").
std::string OneSlash(const std::string& path);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_OUTPUT_FOLDER_H_
