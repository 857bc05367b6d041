// Ratings as photo managers read them: an XMP sidecar NAME.EXT.xmp beside
// the image, xmp:Rating 0 to 5, -1 for a reject. The image is never touched.
#ifndef TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_XMP_SIDECAR_H_
#define TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_XMP_SIDECAR_H_

#include <string>

namespace viewer {

// The sidecar's text for a rating.
std::string XmpSidecarText(int rating);

// Replaces imagePath + ".xmp" whole (written aside, then renamed over), so
// a reader never sees half a file. False when it cannot be written.
bool WriteXmpSidecar(const std::string& imagePath, int rating);

}  // namespace viewer

#endif  // TETHER_KELVOR_TOOLS_TETHERCTL_VIEWER_XMP_SIDECAR_H_
