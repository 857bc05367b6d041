// The simulated device set seen through the portable-device interface, with
// the real PTP-over-USB container layer above the simulated pipes.
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "testing/simcam/sim_camera.h"
#include "testing/device_steps.h"

namespace simcam {
namespace {

platform::Status ReadAll(platform::PortableDevice* d, uint16_t op, std::vector<uint32_t> params,
                         std::vector<uint8_t>* data, uint32_t* response) {
  return device_steps::ReadAll(*d, op, std::move(params), data, response);
}

TEST(SimDeviceSetTest, ListsDescribesAndOpensThroughTheContainerLayer) {
  SimCameraConfig config;
  config.product = "QX90 Camera";
  config.model = "KELVOR QX90";
  config.imageBytes = 700000;
  config.pollsUntilObject = 1;
  auto camera = std::make_shared<SimCamera>(config);
  SimDeviceSet set;
  // The storage device goes in first, so the camera gets index 1 and a mix-up of the two would
  // show.
  size_t storage = set.AddOtherDevice("USB Mass Storage");
  size_t cam = set.AddCamera(camera);
  auto manager = set.Factory()();
  ASSERT_TRUE(manager);
  std::vector<std::wstring> ids;
  ASSERT_TRUE((manager->GetDevices(&ids)).ok());
  ASSERT_EQ(ids, (std::vector<std::wstring>{L"sim:0", L"sim:1"}));
  std::wstring description;
  ASSERT_TRUE((manager->GetDeviceDescription(ids[cam], &description)).ok());
  EXPECT_EQ(description, L"QX90 Camera");
  ASSERT_TRUE((manager->GetDeviceDescription(ids[storage], &description)).ok());
  EXPECT_EQ(description, L"USB Mass Storage");

  std::shared_ptr<platform::PortableDevice> other;
  // The entry has no camera, so the open fails although the device is listed and described.
  EXPECT_FALSE((manager->OpenDevice(ids[storage], {}, &other)).ok());

  std::shared_ptr<platform::PortableDevice> device;
  ASSERT_TRUE((manager->OpenDevice(ids[cam], {}, &device)).ok());
  std::wstring model;
  ASSERT_TRUE((device->GetModel(&model)).ok());
  EXPECT_EQ(model, L"KELVOR QX90");

  uint32_t response = 0;
  const uint32_t vendorOn[] = {0xD, 0x13010, 1, 1, 0};
  ASSERT_TRUE(
      (device_steps::Command(*device, kOpSetKelvorVendorMode, vendorOn, 5, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  // Asks the camera itself, which shows that the command got through the container layer and the
  // pipe.
  EXPECT_TRUE(camera->InVendorMode());
  const uint32_t release[] = {0, 2, 0, 0};
  ASSERT_TRUE(
      (device_steps::Command(*device, kOpInitiateKelvorCapture, release, 4, &response)).ok());

  uint32_t handle = 0;
  // The limit of five reads turns a missing object into a failed assertion below instead of an
  // endless loop.
  for (int i = 0; i < 5 && handle == 0; ++i) {
    std::vector<uint8_t> block;
    ASSERT_TRUE(
        (ReadAll(device.get(), kOpGetAllCondition, {0, 0, 0, 0, 0}, &block, &response)).ok());
    ASSERT_EQ(block.size(), kConditionBlockBytes);
    // Unless the created-object field reads 1, handle stays 0 and the loop reads the block again.
    if (base::DecodeFixed32(&block[kCondCreatedObject]) == 1)
      handle = base::DecodeFixed32(&block[kCondObjectHandle]);
  }
  ASSERT_NE(handle, 0u);
  std::vector<uint8_t> object;
  ASSERT_TRUE((ReadAll(device.get(), kOpGetObject, {handle}, &object, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  // The expected bytes come straight from the camera, so a byte lost or added in transfer shows
  // here.
  EXPECT_EQ(object, camera->ObjectBytes(handle));

  // A second open drops the first connection; an unplug ends both.
  std::shared_ptr<platform::PortableDevice> again;
  ASSERT_TRUE((manager->OpenDevice(ids[cam], {}, &again)).ok());
  // device is still held, so this failure comes from the second open and not from a released
  // object.
  EXPECT_FALSE((device->GetModel(&model)).ok());
  EXPECT_TRUE((again->GetModel(&model)).ok());

  set.Unplug(cam);
  ASSERT_TRUE((manager->GetDevices(&ids)).ok());
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"sim:0"}));
  EXPECT_FALSE(
      (device_steps::Command(*again, kOpSetKelvorVendorMode, vendorOn, 5, &response)).ok());
  // Index 1 is still in range; the cleared plugged flag makes the id Gone. The call also resets
  // device, letting go of the first connection's object.
  EXPECT_EQ((manager->OpenDevice(L"sim:1", {}, &device)).code(), platform::StatusCode::kGone);
  set.Replug(cam);
  // The entry kept its place, so the same id works again.
  EXPECT_TRUE((manager->OpenDevice(L"sim:1", {}, &device)).ok());

  auto platformManager = platform::CreatePortableDeviceManager();
  // Skipped when the platform gives no manager. rfind at position 0 returns 0 only for an id that
  // starts with the prefix.
  if (platformManager) {
    ASSERT_TRUE((platformManager->GetDevices(&ids)).ok());
    for (const auto& id : ids) EXPECT_NE(id.rfind(L"sim:", 0), 0u);
  }
}

}  // namespace
}  // namespace simcam
