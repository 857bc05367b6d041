// The container layer against the simulated camera, in-process.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "platform/ptp/ptp_usb_device.h"
#include "testing/simcam/sim_camera.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One data-in exchange; the response code goes to *response.
platform::HResult ReadAll(platform::PortableDevice* device, uint16_t op,
                          std::vector<uint32_t> params, Bytes* data, uint32_t* response) {
  std::wstring context;
  uint32_t total = 0;
  platform::HResult hr = device->ExecuteCommandWithDataToRead(
      op, params.data(), static_cast<uint8_t>(params.size()), &context, &total);
  if (hr != 0) return hr;
  data->assign(total, 0);
  uint32_t got = 0;
  hr = device->ReadData(context, data->data(), total, &got);
  if (hr != 0) return hr;
  data->resize(got);
  return device->EndDataTransfer(context, response);
}

TEST(PtpUsbDeviceSimCameraTest, ModelPollShotAndDownload) {
  for (uint16_t packet : {64, 512}) {
    SCOPED_TRACE(packet);
    simcam::SimCameraConfig config;
    config.maxPacketSize = packet;
    config.imageBytes = 3 * 1024 * 1024 + 17;
    auto camera = std::make_shared<simcam::SimCamera>(config);
    platform::HResult hr = -1;
    auto device = ptp::OpenPtpUsbDevice(std::make_unique<simcam::SimBulkPipe>(camera), &hr);
    ASSERT_TRUE(device) << std::hex << hr;

    std::wstring model;
    ASSERT_EQ(device->GetModel(&model), 0);
    EXPECT_EQ(model, L"KELVOR QX90");

    const uint32_t vendorOn[5] = {0xD, 0x13010, 1, 1, 0};
    uint32_t response = 0;
    ASSERT_EQ(device->ExecuteCommandWithoutDataPhase(0x9001, vendorOn, 5, &response), 0);
    EXPECT_EQ(response, simcam::kRespOk);
    camera->PressShutter();

    Bytes condition;
    uint32_t handle = 0;
    for (int poll = 0; poll < 20 && handle == 0; ++poll) {
      ASSERT_EQ(ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response), 0);
      ASSERT_EQ(condition.size(), simcam::kConditionBlockBytes);
      if (condition[simcam::kCondCreatedObject] == 1) {
        handle = base::DecodeFixed32(condition.data() + 36);
      }
    }
    ASSERT_NE(handle, 0u);
    Bytes image;
    ASSERT_EQ(ReadAll(device.get(), 0x1009, {handle}, &image, &response), 0);
    EXPECT_EQ(response, simcam::kRespOk);
    EXPECT_EQ(image, camera->ObjectBytes(handle));
  }
}

TEST(PtpUsbDeviceSimCameraTest, FaultsFailOneExchangeOnly) {
  auto camera = std::make_shared<simcam::SimCamera>();
  platform::HResult hr = -1;
  auto device = ptp::OpenPtpUsbDevice(std::make_unique<simcam::SimBulkPipe>(camera), &hr);
  ASSERT_TRUE(device);
  for (simcam::Fault fault : {simcam::Fault::kStall, simcam::Fault::kFail}) {
    camera->FailNext(simcam::kOpGetAllCondition, fault);
    Bytes condition;
    uint32_t response = 0;
    EXPECT_LT(ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response), 0);
    ASSERT_EQ(ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response), 0);
    EXPECT_EQ(condition.size(), simcam::kConditionBlockBytes);
  }
  camera->Unplug();
  uint32_t response = 0;
  EXPECT_EQ(device->ExecuteCommandWithoutDataPhase(0x9003, nullptr, 0, &response),
            platform::kE_NOTFOUND);
}

}  // namespace
