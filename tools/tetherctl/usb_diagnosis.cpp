/*
 * Works out from the sysfs tree why a camera cannot be used, and gives the first cause found as a
 * sentence. FindCameras collects the devices whose product name and interfaces fit, with
 * HasStillImageInterface judging the interfaces. DiagnoseCameraAccess then tests the number found,
 * the permission on the device node and the claim, in that order, so a later cause shows once the
 * earlier ones are gone.
 */
#include "tools/tetherctl/usb_diagnosis.h"

#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tetherctl {
namespace {

namespace fs = std::filesystem;

constexpr char kModel[] = "KELVOR QX90";
constexpr char kStillImageClass[] = "06";

// A file that is missing or cannot be read gives "", which matches no model or class and which
// atoi turns into 0, so callers need no error path.
std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Camera {
  std::string node;
  bool claimedElsewhere = false;
};

// The device's still-image interfaces: whether one is bound to usbfs, the
// driver a program gets when it claims the interface through libusb. A
// device whose interfaces sysfs does not list counts as a camera.
bool HasStillImageInterface(const fs::path& device, bool* claimed) {
  bool found = false;
  bool anyInterface = false;
  std::error_code error;
  for (fs::directory_iterator it(device, error), end; !error && it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    // Interface directories carry a colon, as in "1-3:1.0"; the device's other entries are
    // attributes and links.
    if (name.find(':') == std::string::npos) continue;
    anyInterface = true;
    if (ReadLine(entry.path() / "bInterfaceClass") != kStillImageClass) continue;
    found = true;
    std::error_code linkError;
    fs::path driver = fs::read_symlink(entry.path() / "driver", linkError);
    // Sets *claimed but does not clear it, so the caller must pass in a false value.
    if (!linkError && driver.filename() == "usbfs") *claimed = true;
  }
  return found || !anyInterface;
}

std::vector<Camera> FindCameras(const std::string& sysRoot, const std::string& devRoot) {
  std::vector<Camera> cameras;
  std::error_code error;
  for (fs::directory_iterator it(sysRoot + "/bus/usb/devices", error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& device = it->path();
    // The same sysfs directory lists interfaces beside devices; this skips them by their colon.
    if (device.filename().string().find(':') != std::string::npos) continue;
    // Matches the start of the name, so "KELVOR QX90 II" is taken as well as "KELVOR QX90".
    if (ReadLine(device / "product").rfind(kModel, 0) != 0) continue;
    Camera camera;
    if (!HasStillImageInterface(device, &camera.claimedElsewhere)) continue;  // mass storage
    char node[64];
    // Device nodes pad both numbers to three digits: bus 1, device 4 is /bus/usb/001/004.
    std::snprintf(node, sizeof node, "/bus/usb/%03d/%03d",
                  std::atoi(ReadLine(device / "busnum").c_str()),
                  std::atoi(ReadLine(device / "devnum").c_str()));
    camera.node = devRoot + node;
    cameras.push_back(camera);
  }
  return cameras;
}

}  // namespace

std::string DiagnoseCameraAccess(const std::string& sysRoot, const std::string& devRoot) {
  std::error_code error;
  // Without sysfs nothing is known, and saying that no camera is attached could be untrue.
  if (!fs::is_directory(sysRoot + "/bus/usb/devices", error)) return "";
  std::vector<Camera> cameras = FindCameras(sysRoot, devRoot);
  if (cameras.empty()) {
    return std::string("no supported camera found: no ") + kModel +
           " is attached by USB in PTP mode (check its cable, that it is switched on and its "
           "USB mode is PTP, and that lsusb lists it)";
  }
  if (cameras.size() > 1) {
    return "no supported camera found: " + std::to_string(cameras.size()) + " " + kModel +
           " cameras are attached; tethering takes exactly one, unplug the others";
  }
  const Camera& camera = cameras.front();
  // Other failures, such as a node that does not exist, are no matter of permission and pass on to
  // the claim check.
  if (access(camera.node.c_str(), R_OK | W_OK) != 0 && errno == EACCES) {
    return "permission denied on the camera's USB device " + camera.node +
           ": the udev rule installed with tether_kelvor grants access to it; install the "
           "package (or the rule), then unplug and plug in the camera";
  }
  if (camera.claimedElsewhere) {
    return "the camera on " + camera.node +
           " is busy: another program has claimed it (a photo importer, for instance); close "
           "that program and try again";
  }
  return "";
}

}  // namespace tetherctl
