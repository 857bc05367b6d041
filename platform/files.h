// The temporary folder and the file operations an image download needs.
#ifndef TETHER_KELVOR_PLATFORM_FILES_H_
#define TETHER_KELVOR_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The separator the platform's paths use.
extern const char kPathSeparator;

// The user's temporary folder as the platform gives it, ending in its
// separator ($TMPDIR or /tmp/ on Linux, GetTempPathA on Windows).
std::string GetTempFolderPath();

// name with "-N" before its extension (the last '.' that does not lead the
// name): NumberedFileName("DSC00001.JPG", 2) is "DSC00001-2.JPG"; 0 gives
// name itself.
std::string NumberedFileName(const std::string& name, unsigned n);

// Something has this path: a file, a folder, a link (even a dangling one).
bool PathIsTaken(const std::string& path);

// The permission bits of a new image file: 0666 less the process's umask
// (Windows files carry no such bits: 0666).
unsigned ImageFileMode();

// A file written piece by piece under a temporary name beside finalPath. It
// appears under finalPath only through Commit, complete and on disk;
// destroyed uncommitted (or after a failure) it leaves no file behind.
class AtomicFile {
 public:
  virtual ~AtomicFile() = default;
  // False once a write failed; later appends write nothing.
  virtual bool Append(const uint8_t* data, size_t size) = 0;
  // Flushes the file to disk, renames it over finalPath and flushes the
  // folder. False on any failure, and the temporary file is gone.
  virtual bool Commit() = 0;
  // Like Commit, but never replaces anything: the file goes beside finalPath
  // under the first free name of NumberedFileName(finalPath's name, n) for n
  // from firstNumber on, and *placedPath says which. A name taken between
  // the look and the rename is skipped too (the rename itself refuses it).
  virtual bool CommitAsNew(unsigned firstNumber, std::string* placedPath) = 0;
};

// The numbers CommitAsNew tries before it gives up.
constexpr unsigned kMaxFileNumber = 99999;

// Null when the temporary file cannot be created (no folder, no room, no
// right to write there). The temporary file is a partial file: its name
// begins with kPartialFilePrefix, and its process holds it (a lock on
// Linux, an open without sharing on Windows) for as long as it exists.
std::unique_ptr<AtomicFile> CreateAtomicFile(const std::string& finalPath);

extern const char kPartialFilePrefix[];

// Removes the partial files this process still holds: on the way out, the
// file of an image being written. Any thread, at any time; the writes to
// such a file then come to nothing and it never appears under its name.
void RemoveOwnPartialFiles();

// Removes the partial files in folder that no running process holds, left
// by a service that died; returns how many. Those held stay.
int RemoveAbandonedPartialFiles(const std::string& folder);

// Writes size bytes to a new file beside finalPath and renames it over
// finalPath only once every byte is written and the file is closed; on any
// failure the temporary file is removed and finalPath is untouched.
bool WriteFileAtomically(const std::string& finalPath, const uint8_t* data, size_t size);

}  // namespace platform

#endif  // TETHER_KELVOR_PLATFORM_FILES_H_
