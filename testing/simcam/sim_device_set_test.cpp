// The simulated device set seen through the portable-device interface, with
// the real PTP-over-USB container layer above the simulated pipes.
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "testing/simcam/sim_camera.h"

namespace simcam {
namespace {

// A data-in operation through the four-step interface; the whole data phase.
platform::HResult ReadAll(platform::PortableDevice* d, uint16_t op, std::vector<uint32_t> params,
                          std::vector<uint8_t>* data, uint32_t* response) {
  std::wstring context;
  uint32_t total = 0;
  platform::HResult hr = d->ExecuteCommandWithDataToRead(
      op, params.data(), static_cast<uint8_t>(params.size()), &context, &total);
  if (hr != platform::kS_OK) return hr;
  data->assign(total, 0);
  uint32_t have = 0;
  while (have < total) {
    uint32_t got = 0;
    hr = d->ReadData(context, data->data() + have, total - have, &got);
    if (hr != platform::kS_OK) return hr;
    if (got == 0) break;
    have += got;
  }
  data->resize(have);
  return d->EndDataTransfer(context, response);
}

TEST(SimDeviceSetTest, ListsDescribesAndOpensThroughTheContainerLayer) {
  SimCameraConfig config;
  config.product = "QX90 Camera";
  config.model = "KELVOR QX90";
  config.imageBytes = 700000;
  config.pollsUntilObject = 1;
  auto camera = std::make_shared<SimCamera>(config);
  SimDeviceSet set;
  size_t storage = set.AddOtherDevice("USB Mass Storage");
  size_t cam = set.AddCamera(camera);
  auto manager = set.Factory()();
  ASSERT_TRUE(manager);
  std::vector<std::wstring> ids;
  ASSERT_EQ(manager->GetDevices(&ids), platform::kS_OK);
  ASSERT_EQ(ids, (std::vector<std::wstring>{L"sim:0", L"sim:1"}));
  std::wstring description;
  ASSERT_EQ(manager->GetDeviceDescription(ids[cam], &description), platform::kS_OK);
  EXPECT_EQ(description, L"QX90 Camera");
  ASSERT_EQ(manager->GetDeviceDescription(ids[storage], &description), platform::kS_OK);
  EXPECT_EQ(description, L"USB Mass Storage");

  std::shared_ptr<platform::PortableDevice> other;
  EXPECT_NE(manager->OpenDevice(ids[storage], {}, &other), platform::kS_OK);

  std::shared_ptr<platform::PortableDevice> device;
  ASSERT_EQ(manager->OpenDevice(ids[cam], {}, &device), platform::kS_OK);
  std::wstring model;
  ASSERT_EQ(device->GetModel(&model), platform::kS_OK);
  EXPECT_EQ(model, L"KELVOR QX90");

  uint32_t response = 0;
  const uint32_t vendorOn[] = {0xD, 0x13010, 1, 1, 0};
  ASSERT_EQ(device->ExecuteCommandWithoutDataPhase(kOpSetKelvorVendorMode, vendorOn, 5, &response),
            platform::kS_OK);
  EXPECT_EQ(response, kRespOk);
  EXPECT_TRUE(camera->InVendorMode());
  const uint32_t release[] = {0, 2, 0, 0};
  ASSERT_EQ(device->ExecuteCommandWithoutDataPhase(kOpInitiateKelvorCapture, release, 4, &response),
            platform::kS_OK);

  uint32_t handle = 0;
  for (int i = 0; i < 5 && handle == 0; ++i) {
    std::vector<uint8_t> block;
    ASSERT_EQ(ReadAll(device.get(), kOpGetAllCondition, {0, 0, 0, 0, 0}, &block, &response),
              platform::kS_OK);
    ASSERT_EQ(block.size(), kConditionBlockBytes);
    if (base::DecodeFixed32(&block[kCondCreatedObject]) == 1)
      handle = base::DecodeFixed32(&block[kCondObjectHandle]);
  }
  ASSERT_NE(handle, 0u);
  std::vector<uint8_t> object;
  ASSERT_EQ(ReadAll(device.get(), kOpGetObject, {handle}, &object, &response), platform::kS_OK);
  EXPECT_EQ(response, kRespOk);
  EXPECT_EQ(object, camera->ObjectBytes(handle));

  // A second open drops the first connection; an unplug ends both.
  std::shared_ptr<platform::PortableDevice> again;
  ASSERT_EQ(manager->OpenDevice(ids[cam], {}, &again), platform::kS_OK);
  EXPECT_NE(device->GetModel(&model), platform::kS_OK);
  EXPECT_EQ(again->GetModel(&model), platform::kS_OK);

  set.Unplug(cam);
  ASSERT_EQ(manager->GetDevices(&ids), platform::kS_OK);
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"sim:0"}));
  EXPECT_NE(again->ExecuteCommandWithoutDataPhase(kOpSetKelvorVendorMode, vendorOn, 5, &response),
            platform::kS_OK);
  EXPECT_EQ(manager->OpenDevice(L"sim:1", {}, &device), platform::kE_NOTFOUND);
  set.Replug(cam);
  EXPECT_EQ(manager->OpenDevice(L"sim:1", {}, &device), platform::kS_OK);

  auto platformManager = platform::CreatePortableDeviceManager();
  if (platformManager) {
    ASSERT_EQ(platformManager->GetDevices(&ids), platform::kS_OK);
    for (const auto& id : ids) EXPECT_NE(id.rfind(L"sim:", 0), 0u);
  }
}

}  // namespace
}  // namespace simcam
