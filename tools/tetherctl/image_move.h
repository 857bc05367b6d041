// Moving a downloaded image from the temporary folder into the output
// folder without ever losing it: a rename (or a hard link, which refuses an
// existing name atomically) within one file system; across file systems a
// copy, fsync and link or rename into place, and only then the removal of
// the temporary file. On any failure the image stays where it was.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_IMAGE_MOVE_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_IMAGE_MOVE_H_

#include <string>

namespace tetherctl {

// Moves source to dir/name. Without overwrite a name that exists is never
// replaced: the first free of name, name-1, name-2 ... is taken. *path is
// the file's final path; false, with *error saying where the image is, when
// the move failed.
bool MoveImage(const std::string& source, const std::string& dir, const std::string& name,
               bool overwrite, std::string* path, std::string* error);

}  // namespace tetherctl

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_IMAGE_MOVE_H_
