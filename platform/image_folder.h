// The folder the service downloads images into. A temporary folder that
// other users can write to (Linux's shared /tmp) gets a private folder
// inside it, tether_kelvor-images-UID: mode 0700, this user's, not a link.
// When that name fails those checks it is said once on standard error and a
// fresh folder of a made-up name beside it is used instead. Otherwise (a
// temporary folder of the user's own; Windows' per-user one) images go into
// the temporary folder itself.
#ifndef TETHER_KELVOR_PLATFORM_IMAGE_FOLDER_H_
#define TETHER_KELVOR_PLATFORM_IMAGE_FOLDER_H_

#include <string>

namespace platform {

// Used by one thread (the camera watch thread in the service).
class ImageFolder {
 public:
  // The folder, ending in its separator; made again when it was removed.
  // "" when no private folder can be made: nothing is to be written then.
  std::string Path();

 private:
  std::string temp_;     // the temporary folder the choice below was made in
  std::string private_;  // the private folder in use, without its separator
  bool fixedNameFailed_ = false;
};

// The folder ImageFolder::Path would give when it exists and passes the
// same checks, without making anything; "" otherwise. Start-up looks there
// for partial files an earlier service left.
std::string ExistingImageFolder();

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_IMAGE_FOLDER_H_
