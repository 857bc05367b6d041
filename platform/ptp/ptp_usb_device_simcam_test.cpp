// The container layer against the simulated camera, in-process.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/byte_order.h"
#include "platform/ptp/ptp_usb_device.h"
#include "testing/simcam/sim_camera.h"
#include "testing/device_steps.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One data-in exchange; the response code goes to *response.
platform::Status ReadAll(platform::PortableDevice* device, uint16_t op,
                         std::vector<uint32_t> params, Bytes* data, uint32_t* response) {
  // The announced size may be more than what arrives, so the buffer is sized from Begin and cut to
  // the count from Read. The response code is set only by the last step; after an earlier failure
  // *response keeps its old value.
  device_steps::Transfer transfer;
  uint32_t total = 0;
  platform::Status hr = device_steps::Begin(*device, op, params.data(),
                                            static_cast<uint8_t>(params.size()), &transfer, &total);
  if (!hr.ok()) return hr;
  data->assign(total, 0);
  uint32_t got = 0;
  hr = transfer->Read(data->data(), total, &got);
  if (!hr.ok()) return hr;
  data->resize(got);
  return device_steps::End(transfer, response);
}

TEST(PtpUsbDeviceSimCameraTest, ModelPollShotAndDownload) {
  for (uint16_t packet : {64, 512}) {
    SCOPED_TRACE(packet);
    simcam::SimCameraConfig config;
    config.maxPacketSize = packet;
    // 3 MiB is a multiple of both packet sizes, so an image of this size plus the 12-byte
    // container header leaves 29 bytes for a short last packet in either round.
    config.imageBytes = 3 * 1024 * 1024 + 17;
    auto camera = std::make_shared<simcam::SimCamera>(config);
    platform::Status hr;
    auto device = ptp::OpenPtpUsbDevice(std::make_unique<simcam::SimBulkPipe>(camera), &hr);
    ASSERT_TRUE(device) << hr.message();

    std::wstring model;
    ASSERT_TRUE((device->GetModel(&model)).ok());
    EXPECT_EQ(model, L"KELVOR QX90");

    const uint32_t vendorOn[5] = {0xD, 0x13010, 1, 1, 0};
    uint32_t response = 0;
    ASSERT_TRUE((device_steps::Command(*device, 0x9001, vendorOn, 5, &response)).ok());
    EXPECT_EQ(response, simcam::kRespOk);
    camera->PressShutter();

    Bytes condition;
    uint32_t handle = 0;
    // The loop ends at the first nonzero handle or after 20 polls; the check after it turns a shot
    // that never shows up into a failure instead of an endless wait.
    for (int poll = 0; poll < 20 && handle == 0; ++poll) {
      ASSERT_TRUE((ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response)).ok());
      ASSERT_EQ(condition.size(), simcam::kConditionBlockBytes);
      // The handle is decoded only when the flag is 1, so bytes of a block without a new object
      // are not taken for one.
      if (condition[simcam::kCondCreatedObject] == 1) {
        handle = base::DecodeFixed32(condition.data() + 36);
      }
    }
    ASSERT_NE(handle, 0u);
    Bytes image;
    ASSERT_TRUE((ReadAll(device.get(), 0x1009, {handle}, &image, &response)).ok());
    EXPECT_EQ(response, simcam::kRespOk);
    // Comparing the whole vectors checks the length as well as the content.
    EXPECT_EQ(image, camera->ObjectBytes(handle));
  }
}

TEST(PtpUsbDeviceSimCameraTest, FaultsFailOneExchangeOnly) {
  auto camera = std::make_shared<simcam::SimCamera>();
  platform::Status hr;
  auto device = ptp::OpenPtpUsbDevice(std::make_unique<simcam::SimBulkPipe>(camera), &hr);
  ASSERT_TRUE(device);
  // The same request is sent twice per fault. The first must fail, and the second must succeed on
  // the same device without reopening, which needs the failed exchange to have left the pipe
  // drained and its halts cleared.
  for (simcam::Fault fault : {simcam::Fault::kStall, simcam::Fault::kFail}) {
    camera->FailNext(simcam::kOpGetAllCondition, fault);
    Bytes condition;
    uint32_t response = 0;
    EXPECT_FALSE((ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response)).ok());
    ASSERT_TRUE((ReadAll(device.get(), 0x900F, {0, 0, 0, 0, 0}, &condition, &response)).ok());
    EXPECT_EQ(condition.size(), simcam::kConditionBlockBytes);
  }
  // An unplugged camera must be told apart from the passing faults above: the code has to be
  // kGone, not just any failure.
  camera->Unplug();
  uint32_t response = 0;
  EXPECT_EQ((device_steps::Command(*device, 0x9003, nullptr, 0, &response)).code(),
            platform::StatusCode::kGone);
}

}  // namespace
