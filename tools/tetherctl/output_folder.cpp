/*
 * Makes and tries out a folder for images, lists the names in a folder and shortens runs of
 * slashes, reporting file system errors as text or by a shorter list instead of throwing.
 */
#include "tools/tetherctl/output_folder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tetherctl {

namespace fs = std::filesystem;

std::string PrepareOutputFolder(const std::string& dir) {
  const std::string what = "the output folder " + dir;
  std::error_code error;
  fs::create_directories(dir, error);
  std::error_code statusError;
  const fs::file_status status = fs::status(dir, statusError);
  // Whether a directory is there now decides, not the result of the creation; that error is kept
  // to explain a failure.
  if (statusError || !fs::is_directory(status)) {
    const std::error_code& why = error ? error : statusError;
    return what + " cannot be created" + (why ? ": " + why.message() : ": a file is in the way");
  }
  std::string probe = dir + "/.tetherctl-check-XXXXXX";
  // mkostemp writes the chosen name into probe, which unlink needs below. Creating a real file
  // also catches what permission bits do not show, such as a read-only file system.
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    return what + " cannot be written: " + std::generic_category().message(errno);
  }
  close(fd);
  unlink(probe.c_str());
  return "";
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::string OneSlash(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

}  // namespace tetherctl
