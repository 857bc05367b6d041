// Windows' temporary folder is the user's own: images go there directly.
#include "platform/image_folder.h"

#include "platform/files.h"

namespace platform {

std::string ImageFolder::Path() { return GetTempFolderPath(); }

std::string ExistingImageFolder() { return GetTempFolderPath(); }

}  // namespace platform
