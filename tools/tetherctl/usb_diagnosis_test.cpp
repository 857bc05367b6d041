/*
 * Builds a small sysfs tree in a temporary directory and checks the sentence given for each state.
 * The steps build on each other: devices added early stay in the tree, so the counts expected
 * later depend on the order of the calls.
 */
#include "tools/tetherctl/usb_diagnosis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tools/client/service_process.h"

namespace tetherctl {
namespace {

namespace fs = std::filesystem;

// A sysfs tree of USB devices: each "product,interface class[,driver]".
class UsbDiagnosisTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tether_client::MakeTempDirectory("tk_sysfs_"); }
  void TearDown() override { tether_client::RemoveDirectoryTree(root_); }

  // Port n gets device number n + 1, so that mixing up the two shows: Device(3, ...) is directory
  // 1-3 but node 001/004.
  void Device(int n, const std::string& product, const std::string& interfaceClass,
              const std::string& driver = "") {
    const fs::path device = fs::path(root_) / "bus/usb/devices" / ("1-" + std::to_string(n));
    const fs::path interface = device / ("1-" + std::to_string(n) + ":1.0");
    fs::create_directories(interface);
    std::ofstream(device / "product") << product << "\n";
    std::ofstream(device / "busnum") << "1\n";
    std::ofstream(device / "devnum") << n + 1 << "\n";
    std::ofstream(interface / "bInterfaceClass") << interfaceClass << "\n";
    // The link's target need not exist, since the diagnosis reads the link's text and takes its
    // last part.
    if (!driver.empty())
      fs::create_directory_symlink("/sys/bus/usb/drivers/" + driver, interface / "driver");
  }

  std::string root_;
};

TEST_F(UsbDiagnosisTest, SaysWhatKeepsTheCameraFromBeingUsed) {
  EXPECT_EQ(DiagnoseCameraAccess(root_ + "/none", root_), "");  // no sysfs to read
  Device(1, "USB Keyboard", "03");
  Device(2, "KELVOR QX90", "08");  // mass storage
  // The keyboard drops out by its name, and device 2, which has the right name, by its interface
  // class.
  EXPECT_NE(DiagnoseCameraAccess(root_, root_).find("no KELVOR QX90 is attached"),
            std::string::npos);
  Device(3, "KELVOR QX90", "06", "usbfs");
  EXPECT_NE(DiagnoseCameraAccess(root_, "/dev").find("/dev/bus/usb/001/004 is busy"),
            std::string::npos);
  // Has the model name as a prefix and no driver link, so it counts as a camera that nobody has
  // claimed.
  Device(4, "KELVOR QX90 II", "06");
  fs::create_directories(fs::path(root_) / "bus/usb/devices/1-5");
  std::ofstream(fs::path(root_) / "bus/usb/devices/1-5/product") << "KELVOR QX90\n";
  // The three are 1-3, 1-4 and the bare 1-5; 1-2 still does not count.
  EXPECT_NE(DiagnoseCameraAccess(root_, root_).find("3 KELVOR QX90 cameras are attached"),
            std::string::npos)
      << "a device without interfaces listed counts";
  fs::remove_all(fs::path(root_) / "bus/usb/devices/1-5");
  EXPECT_NE(DiagnoseCameraAccess(root_, root_).find("2 KELVOR QX90 cameras are attached"),
            std::string::npos);
}

}  // namespace
}  // namespace tetherctl
