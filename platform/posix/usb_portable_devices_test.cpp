// The libusb layer on whatever USB devices this machine has (usually none):
// listing, refusing unknown devices, and the hot-plug watch's life cycle.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/portable_devices.h"
#include "platform/posix/libusb_bulk_pipe.h"
#include "platform/posix/usb_hotplug.h"

namespace {

TEST(UsbPortableDevicesTest, ListsOnlyUsbIdentifiersAndRefusesUnknownOnes) {
  auto manager = platform::CreatePortableDeviceManager();
  // The factory returns null when there is no libusb context, which says nothing about the code
  // under test.
  if (!manager) GTEST_SKIP() << "libusb unavailable here";
  std::vector<std::wstring> ids;
  ASSERT_TRUE((manager->GetDevices(&ids)).ok());
  // With no devices attached the loop does nothing, and the refusals below are still checked.
  for (const std::wstring& id : ids) {
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(id.rfind(L"usb:", 0), 0u);
    std::wstring description;
    EXPECT_TRUE((manager->GetDeviceDescription(id, &description)).ok());
    EXPECT_FALSE(description.empty());
  }
  std::shared_ptr<platform::PortableDevice> device;
  // Well formed, but expected to match no device. OpenDevice returns the status of the failed pipe
  // open before it assigns *device, so the pointer stays null.
  EXPECT_EQ((manager->OpenDevice(L"usb:99-9.9.9", {}, &device)).code(),
            platform::StatusCode::kGone);
  EXPECT_EQ(device, nullptr);
  std::wstring description;
  EXPECT_EQ((manager->GetDeviceDescription(L"usb:99-9.9.9", &description)).code(),
            platform::StatusCode::kGone);
  platform::Status hr;
  EXPECT_EQ(platform::posix::OpenLibusbBulkPipe(L"not a device", &hr), nullptr);
  EXPECT_EQ((hr).code(), platform::StatusCode::kGone);
}

// Atomic because the watch calls OnChange on its own thread.
std::atomic<int> g_changes{0};
void OnChange() { ++g_changes; }

TEST(UsbPortableDevicesTest, HotplugWatchStartsOnceAndStops) {
  if (!platform::posix::UsbContext()) GTEST_SKIP() << "libusb unavailable here";
  ASSERT_TRUE(platform::posix::StartUsbHotplugWatch(OnChange));
  // Refused because the first watch is still registered.
  EXPECT_FALSE(platform::posix::StartUsbHotplugWatch(OnChange));
  platform::posix::StopUsbHotplugWatch();
  platform::posix::StopUsbHotplugWatch();  // a second stop is harmless
  // Stopping cleared the registered watch, so a new one may start.
  ASSERT_TRUE(platform::posix::StartUsbHotplugWatch(OnChange));
  platform::posix::StopUsbHotplugWatch();
}

}  // namespace
