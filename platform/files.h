// The temporary folder and the file operations an image download needs.
#ifndef TETHER_KELVOR_PLATFORM_FILES_H_
#define TETHER_KELVOR_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The separator the platform's paths use.
extern const char kPathSeparator;

// The user's temporary folder as the platform gives it, ending in its
// separator ($TMPDIR or /tmp/ on Linux, GetTempPathA on Windows).
std::string GetTempFolderPath();

// Writes size bytes to a new file beside finalPath and renames it over
// finalPath only once every byte is written and the file is closed; on any
// failure the temporary file is removed and finalPath is untouched.
bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_FILES_H_
