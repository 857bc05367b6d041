// The real libusb layer against the simulated camera presented as a USB
// device. Runs under simcam-runner (ctest starts it so):
//   simcam-runner --camera --mass-storage="USB Flash Disk" --other="USB Keyboard"
//                 --polls=1 -- simcam_usb_tests
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "platform/portable_devices.h"
#include "platform/posix/usb_hotplug.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "testing/simcam/sim_object.h"
#include "testing/device_steps.h"

namespace simcam {
namespace {

using platform::Status;

const std::wstring kCameraDescription = L"KELVOR QX90";

// Checks every 20 ms until the deadline and once more after it, so a condition that came true
// during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Runs a control command that has to succeed. A reply not starting with "ok" is recorded as a
// failure, but the calling test goes on.
std::string Ok(const std::string& command) {
  std::string reply = runner::Control(command);
  EXPECT_EQ(reply.rfind("ok", 0), 0u) << command << " -> " << reply;
  return reply;
}

// The PTP string at offset as the host narrows it: each code unit's low byte.
std::string PtpString(const std::vector<uint8_t>& d, size_t offset) {
  if (offset >= d.size()) return "";
  std::string s;
  uint8_t count = d[offset];
  // The count byte includes the closing null, so a count of 13 gives 12 characters and a count of
  // 0 gives none. The second condition ends the loop at the end of the data when the count
  // promises more than is there.
  for (uint8_t i = 0; i + 1 < count && offset + 2 + 2 * i <= d.size(); ++i) {
    s.push_back(static_cast<char>(d[offset + 1 + 2 * i]));
  }
  return s;
}

// Gives each test a fresh device manager and the identifier of the simulated camera. The camera
// itself lives on in the runner across tests, so announced objects and settings can carry over;
// tests that wait for a new object call Drain before they trigger one.
class UsbCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runner::UnderRunner()) GTEST_SKIP() << "runs under simcam-runner";
    // The reply is ignored on purpose of need: replugging a camera that is already plugged in
    // answers with an error, so Ok would fail here.
    runner::Control("replug 0");  // a previous test may have left it unplugged
    manager_ = platform::CreatePortableDeviceManager();
    ASSERT_TRUE(manager_);
    ASSERT_TRUE(WaitFor([this] { return FindCamera(&id_); })) << "camera not listed";
  }

  // Matches by description, since identifiers are not known beforehand. Devices that give no
  // description are passed over, and *id is written only when the camera is found.
  bool FindCamera(std::wstring* id) {
    std::vector<std::wstring> ids;
    if (!manager_->GetDevices(&ids).ok()) return false;
    for (const auto& candidate : ids) {
      std::wstring description;
      if (manager_->GetDeviceDescription(candidate, &description).ok() &&
          description == kCameraDescription) {
        *id = candidate;
        return true;
      }
    }
    return false;
  }

  // A failed open is recorded without ending the test, so callers check the pointer before they
  // use it.
  std::shared_ptr<platform::PortableDevice> Open() {
    std::shared_ptr<platform::PortableDevice> device;
    EXPECT_TRUE((manager_->OpenDevice(id_, {}, &device)).ok());
    return device;
  }

  // Opened, rid of what an earlier exchange left, and in vendor mode.
  std::shared_ptr<platform::PortableDevice> OpenInVendorMode() {
    auto device = Open();
    if (!device) return device;
    Drain(device.get());
    uint32_t response = 0;
    EXPECT_TRUE(
        (Command(device.get(), kOpSetKelvorVendorMode, {0xD, 0x13010, 1, 1, 0}, &response)).ok());
    return device;
  }

  // The returned status tells whether the exchange itself went through; the camera's verdict
  // arrives in response. An exchange can be ok and still carry an error code, so tests look at
  // both.
  static platform::Status Command(platform::PortableDevice* d, uint16_t op,
                                  std::vector<uint32_t> params, uint32_t* response) {
    return device_steps::Command(*d, op, params.data(), static_cast<uint8_t>(params.size()),
                                 response);
  }

  static platform::Status Read(platform::PortableDevice* d, uint16_t op,
                               std::vector<uint32_t> params, std::vector<uint8_t>* data,
                               uint32_t* response) {
    return device_steps::ReadAll(*d, op, std::move(params), data, response);
  }

  // The handle of the created object the next polls announce, 0 if none.
  static uint32_t PollForObject(platform::PortableDevice* d, int polls = 20) {
    // Each pass fetches the whole condition block and checks its size before decoding from it. A
    // failed read also returns 0, so callers cannot tell it from no object. Polling does not
    // acknowledge anything: the same handle is reported again until kOpReceivedKelvorCreatedObject
    // is sent for it.
    for (int i = 0; i < polls; ++i) {
      std::vector<uint8_t> block;
      uint32_t response = 0;
      if (!Read(d, kOpGetAllCondition, {0, 0, 0, 0, 0}, &block, &response).ok()) return 0;
      if (block.size() >= kConditionBlockBytes &&
          base::DecodeFixed32(&block[kCondCreatedObject]) == 1) {
        return base::DecodeFixed32(&block[kCondObjectHandle]);
      }
    }
    return 0;
  }

  // Acknowledges whatever a previous test left announced.
  static void Drain(platform::PortableDevice* d) {
    uint32_t response = 0;
    // Ends when four polls in a row announce nothing. The ASSERT leaves only Drain, not the test
    // that called it.
    for (uint32_t h; (h = PollForObject(d, 4)) != 0;) {
      ASSERT_TRUE((Command(d, kOpReceivedKelvorCreatedObject, {h}, &response)).ok());
    }
  }

  std::unique_ptr<platform::PortableDeviceManager> manager_;
  std::wstring id_;
};

TEST_F(UsbCameraTest, ListsStillImageAndMassStorageDevicesOnly) {
  std::vector<std::wstring> ids;
  ASSERT_TRUE((manager_->GetDevices(&ids)).ok());
  std::vector<std::wstring> descriptions;
  for (const auto& id : ids) {
    std::wstring description;
    ASSERT_TRUE((manager_->GetDeviceDescription(id, &description)).ok());
    descriptions.push_back(description);
  }
  // Sorting makes the comparison independent of the listing order. Comparing the whole list also
  // proves that the keyboard given to the runner is left out.
  std::sort(descriptions.begin(), descriptions.end());
  EXPECT_EQ(descriptions, (std::vector<std::wstring>{kCameraDescription, L"USB Flash Disk"}));
}

TEST_F(UsbCameraTest, CaptureAndDownloadByteForByte) {
  auto device = Open();
  ASSERT_TRUE(device);
  std::wstring model;
  ASSERT_TRUE((device->GetModel(&model)).ok());
  EXPECT_EQ(model, L"KELVOR QX90");
  Drain(device.get());

  uint32_t response = 0;
  ASSERT_TRUE(
      (Command(device.get(), kOpSetKelvorVendorMode, {0xD, 0x13010, 1, 1, 0}, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  // Asks the runner for the camera's own state, so the mode switch is proved at the camera and not
  // just by its response code.
  EXPECT_EQ(runner::Control("vendormode 0"), "ok 1");

  const uint32_t bytes = 3 * 1000 * 1000 + 1;  // not a packet multiple
  Ok("imagebytes 0 " + std::to_string(bytes));
  ASSERT_TRUE((Command(device.get(), kOpInitiateKelvorCapture, {0, 2, 0, 0}, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  uint32_t handle = PollForObject(device.get());
  ASSERT_NE(handle, 0u);

  std::vector<uint8_t> info;
  ASSERT_TRUE((Read(device.get(), kOpGetObjectInfo, {handle}, &info, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  // The file name starts at offset 52 with its count byte, so there must be at least one byte
  // beyond that before it is parsed.
  ASSERT_GT(info.size(), 53u);
  EXPECT_EQ(base::DecodeFixed32(&info[8]), bytes);
  std::string name = PtpString(info, 52);
  ASSERT_EQ(name.size(), 12u) << name;
  EXPECT_EQ(name.substr(8), ".JPG");
  // The shot number is taken from characters 4 to 7, so DSC00003.JPG would give 3. It is needed to
  // rebuild the expected object below.
  uint32_t shot = static_cast<uint32_t>(std::stoul(name.substr(4, 4)));

  std::vector<uint8_t> object;
  ASSERT_TRUE((Read(device.get(), kOpGetObject, {handle}, &object, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  ASSERT_EQ(object.size(), bytes);
  // The expected bytes are generated here instead of being fetched from the runner. That works
  // because they follow from handle, shot number and size alone; the name does not enter them.
  EXPECT_TRUE(object == SimObject::MakeJpeg(handle, shot, bytes, name)->AllBytes())
      << "downloaded bytes differ from the camera's object";

  ASSERT_TRUE((Command(device.get(), kOpReceivedKelvorCreatedObject, {handle}, &response)).ok());
  // Once acknowledged, the object must no longer be announced.
  EXPECT_EQ(PollForObject(device.get(), 3), 0u);
  ASSERT_TRUE(
      (Command(device.get(), kOpSetKelvorVendorMode, {0xD, 0x13010, 0, 1, 0}, &response)).ok());
  EXPECT_EQ(runner::Control("vendormode 0"), "ok 0");
  std::string log = runner::Control("log 0");
  EXPECT_NE(log.find("op 0x9011 params 0x0,0x2,0x0,0x0 -> 0x2001"), std::string::npos) << log;
}

TEST_F(UsbCameraTest, ShutterOnTheCameraWithAHostileFileName) {
  auto device = Open();
  ASSERT_TRUE(device);
  Drain(device.get());
  Ok("imagebytes 0 20000");
  Ok("name 0 2e2e2f2e2e5c01ff20413a2a");  // ../..\ \x01 \xff " A:*"
  Ok("shutter 0");
  uint32_t handle = PollForObject(device.get());
  ASSERT_NE(handle, 0u);
  std::vector<uint8_t> info;
  uint32_t response = 0;
  ASSERT_TRUE((Read(device.get(), kOpGetObjectInfo, {handle}, &info, &response)).ok());
  // The name has to arrive unchanged, path separators, control byte and all. Code that makes a
  // file path from it gets it in this raw form.
  EXPECT_EQ(PtpString(info, 52), std::string("../..\\\x01\xff A:*"));
  ASSERT_TRUE((Command(device.get(), kOpReceivedKelvorCreatedObject, {handle}, &response)).ok());
}

TEST_F(UsbCameraTest, ArmedFaultsFailOneExchangeAndTheCameraRecovers) {
  auto device = Open();
  ASSERT_TRUE(device);
  struct Case {
    const char* fault;
    bool exchangeOk;
    uint32_t response;
  };
  // An injected PTP error still completes the exchange and delivers a response code. The other
  // three break the exchange, so their response column is not compared.
  const Case cases[] = {{"ptperror", true, kRespGeneralError},
                        {"stall", false, 0},
                        {"fail", false, 0},
                        {"silent", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Ok(std::string("fail 0 0x900F ") + c.fault);
    std::vector<uint8_t> block;
    uint32_t response = 0;
    platform::Status hr =
        Read(device.get(), kOpGetAllCondition, {0, 0, 0, 0, 0}, &block, &response);
    EXPECT_EQ(hr.ok(), c.exchangeOk) << hr.message();
    if (c.exchangeOk) {
      EXPECT_EQ(response, c.response);
    }
    if (std::string(c.fault) == "silent") {
      EXPECT_EQ((hr).code(), platform::StatusCode::kTimedOut);
    }
    // The same command on the same open device must work at once, which shows that the fault hit
    // one exchange and that no reopening is needed.
    hr = Read(device.get(), kOpGetAllCondition, {0, 0, 0, 0, 0}, &block, &response);
    EXPECT_TRUE((hr).ok()) << hr.message();
    EXPECT_EQ(response, kRespOk);
    EXPECT_EQ(block.size(), kConditionBlockBytes);
  }
}

// A reader that gives up a long data phase has it cancelled at the camera,
// not read to its end: the same session goes on, the object is still
// there and downloads whole.
TEST_F(UsbCameraTest, AnAbandonedDownloadIsCancelledAndTheSessionGoesOn) {
  auto device = OpenInVendorMode();
  ASSERT_TRUE(device);
  uint32_t response = 0;
  // Large enough that most of the data is still to come when the sink gives up after its first
  // 1048576 bytes.
  const uint32_t bytes = 40 * 1000 * 1000;
  Ok("imagebytes 0 " + std::to_string(bytes));
  Ok("shutter 0");
  const uint32_t handle = PollForObject(device.get());
  ASSERT_NE(handle, 0u);

  // Gives up once the first megabyte is in.
  struct GivingUpSink : platform::DataSink {
    // Atomic, so the count stays valid if Take and Abandoned are called from different threads.
    std::atomic<uint64_t> taken{0};
    void Take(const uint8_t*, size_t n) override { taken += n; }
    bool Abandoned() const override { return taken.load() >= (1u << 20); }
  } sink;
  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, kOpGetObject, &handle, 1, &transfer, &total)).ok());
  ASSERT_EQ(total, bytes);
  std::vector<uint8_t> work(1 << 16);
  uint64_t got = 0;
  EXPECT_FALSE(
      transfer->ReadToSink(total, work.data(), static_cast<uint32_t>(work.size()), &sink, &got)
          .ok());
  // Half the object, 20000000 bytes, leaves room for data already under way when the sink gave up,
  // yet is far below a full read.
  EXPECT_LT(sink.taken.load(), bytes / 2) << "the data phase was read to its end";

  // The next command goes out on the same device without End for the abandoned transfer, so it
  // succeeds only if the cancel left the connection in step.
  ASSERT_TRUE(
      (Command(device.get(), kOpSetKelvorVendorMode, {0xD, 0x13010, 0, 1, 0}, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  EXPECT_EQ(runner::Control("vendormode 0"), "ok 0");
  EXPECT_EQ(PollForObject(device.get(), 3), handle) << "the object stays on the camera";
  std::vector<uint8_t> object;
  ASSERT_TRUE((Read(device.get(), kOpGetObject, {handle}, &object, &response)).ok());
  EXPECT_EQ(response, kRespOk);
  EXPECT_EQ(object.size(), bytes);
  ASSERT_TRUE((Command(device.get(), kOpReceivedKelvorCreatedObject, {handle}, &response)).ok());
}

// Streamed objects, read through the ring with a transfer out for the
// response: containers of whole packets within one ring transfer and
// across three (their zero-length packet then meets that transfer), one
// byte past three megabytes, and a short one.
TEST_F(UsbCameraTest, StreamedObjectsAroundTransferBoundariesArriveWhole) {
  auto device = OpenInVendorMode();
  ASSERT_TRUE(device);
  uint32_t response = 0;
  const uint32_t mib = 1u << 20;
  // The 12 is the container header that precedes the data. With it, 512 * 1000 - 12 makes exactly
  // 1000 packets of 512 bytes, and 3 * mib - 12 exactly 3145728 bytes, so both end on a packet
  // boundary.
  for (uint32_t bytes : {20000u, 512u * 1000 - 12, 3 * mib - 12, 3 * mib + 1}) {
    SCOPED_TRACE(bytes);
    Ok("imagebytes 0 " + std::to_string(bytes));
    Ok("shutter 0");
    const uint32_t handle = PollForObject(device.get());
    ASSERT_NE(handle, 0u);
    device_steps::Transfer transfer;
    uint32_t total = 0;
    ASSERT_TRUE((device_steps::Begin(*device, kOpGetObject, &handle, 1, &transfer, &total)).ok());
    ASSERT_EQ(total, bytes);
    std::vector<uint8_t> object;
    platform::VectorSink sink(&object);
    std::vector<uint8_t> work(1 << 16);
    uint64_t got = 0;
    ASSERT_TRUE(
        transfer->ReadToSink(total, work.data(), static_cast<uint32_t>(work.size()), &sink, &got)
            .ok());
    // End collects the response that closes the exchange; it has to come before the next command
    // on this device.
    ASSERT_TRUE((device_steps::End(transfer, &response)).ok());
    EXPECT_EQ(response, kRespOk);
    ASSERT_EQ(object.size(), bytes);
    std::vector<uint8_t> info;
    ASSERT_TRUE((Read(device.get(), kOpGetObjectInfo, {handle}, &info, &response)).ok());
    const std::string name = PtpString(info, 52);
    const uint32_t shot = static_cast<uint32_t>(std::stoul(name.substr(4, 4)));
    EXPECT_TRUE(object == SimObject::MakeJpeg(handle, shot, bytes, name)->AllBytes());
    // Acknowledging inside the loop matters: otherwise the next round's poll would report this
    // handle instead of the new object.
    ASSERT_TRUE((Command(device.get(), kOpReceivedKelvorCreatedObject, {handle}, &response)).ok());
    EXPECT_EQ(response, kRespOk);
  }
  ASSERT_TRUE(
      (Command(device.get(), kOpSetKelvorVendorMode, {0xD, 0x13010, 0, 1, 0}, &response)).ok());
}

TEST_F(UsbCameraTest, UnplugDuringDownloadFailsTheExchangeAndReplugComesBack) {
  auto device = Open();
  ASSERT_TRUE(device);
  Drain(device.get());
  Ok("imagebytes 0 20000000");
  Ok("shutter 0");
  uint32_t handle = PollForObject(device.get());
  ASSERT_NE(handle, 0u);

  device_steps::Transfer transfer;
  uint32_t total = 0;
  ASSERT_TRUE((device_steps::Begin(*device, kOpGetObject, &handle, 1, &transfer, &total)).ok());
  std::vector<uint8_t> buffer(total);
  uint32_t got = 0;
  // Takes at most the first megabyte of twenty, so the unplug falls in the middle of the data
  // phase.
  ASSERT_TRUE((transfer->Read(buffer.data(), 1 << 20, &got)).ok());
  EXPECT_GT(got, 0u);
  Ok("unplug 0");
  platform::Status hr;
  // Data already received may still be handed out after the unplug, so reading goes on until an
  // error or an empty read. The empty-read check keeps the loop from spinning without progress.
  for (uint32_t have = got; hr.ok() && have < total; have += got) {
    hr = transfer->Read(buffer.data() + have, total - have, &got);
    if (got == 0) break;
  }
  uint32_t response = 0;
  // If the reads reported no error, the failure has to show when the response is collected.
  if (hr.ok()) hr = device_steps::End(transfer, &response);
  EXPECT_FALSE((hr).ok()) << "an exchange across an unplug must fail";
  std::wstring model;
  EXPECT_FALSE((device->GetModel(&model)).ok()) << "the old connection stays dead";

  // A separate variable, so that id_ keeps the identifier from before the unplug for the
  // comparison below.
  std::wstring id;
  EXPECT_TRUE(WaitFor([&] { return !FindCamera(&id); })) << "camera still listed after unplug";
  Ok("replug 0");
  ASSERT_TRUE(WaitFor([&] { return FindCamera(&id); })) << "camera not listed after replug";
  EXPECT_EQ(id, id_) << "the identifier is stable for the port";
  // Opens with the old id_, so this also proves that the earlier identifier leads to the replugged
  // camera.
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_TRUE((again->GetModel(&model)).ok());
  EXPECT_EQ(model, L"KELVOR QX90");
}

TEST(RunnerControlTest, ListsDevicesAndRejectsMalformedCommands) {
  if (!runner::UnderRunner()) GTEST_SKIP() << "runs under simcam-runner";
  std::string list = runner::Control("list");
  EXPECT_EQ(list.rfind("ok 0 camera port 1-1", 0), 0u) << list;
  EXPECT_NE(list.find("mass-storage port 1-2"), std::string::npos) << list;
  EXPECT_NE(list.find("product USB Flash Disk"), std::string::npos) << list;
  // The cases cover an empty line, an unknown verb, missing, unknown or non-numeric devices, hex
  // text of odd length or with wrong digits, a negative size, a camera command to a device that is
  // none, and a replug of a camera that is still plugged in.
  for (const char* bad : {"", "frobnicate 0", "shutter", "shutter 99", "shutter x", "set 0 494 1",
                          "set 0 12", "fail 0 0x900F sometimes", "name 0 abc", "name 0 zz",
                          "imagebytes 0 -5", "shutter 1", "replug 0"}) {
    EXPECT_EQ(runner::Control(bad).rfind("error", 0), 0u) << "'" << bad << "'";
  }
}

// Under a runner with two cameras: simcam-runner --camera
//   "--camera=QX90 Second,KELVOR QX90,1.10" -- simcam_usb_tests --gtest_filter=MultiCamera*
TEST(MultiCameraTest, EachCameraAnswersOnItsOwn) {
  if (!runner::UnderRunner()) GTEST_SKIP() << "runs under simcam-runner";
  std::string list = runner::Control("list");
  if (list.find("1 camera") == std::string::npos) GTEST_SKIP() << "needs two cameras: " << list;
  auto manager = platform::CreatePortableDeviceManager();
  ASSERT_TRUE(manager);
  std::vector<std::wstring> ids;
  // Both cameras may not show up at the same moment, so listing is repeated until exactly two
  // devices are there.
  ASSERT_TRUE(WaitFor([&] { return manager->GetDevices(&ids).ok() && ids.size() == 2; }));
  std::map<std::wstring, std::string> firmwareByDescription;
  for (const auto& id : ids) {
    std::wstring description;
    ASSERT_TRUE((manager->GetDeviceDescription(id, &description)).ok());
    std::shared_ptr<platform::PortableDevice> device;
    ASSERT_TRUE((manager->OpenDevice(id, {}, &device)).ok());
    device_steps::Transfer transfer;
    uint32_t total = 0;
    ASSERT_TRUE(
        (device_steps::Begin(*device, kOpGetDeviceInfo, nullptr, 0, &transfer, &total)).ok());
    std::vector<uint8_t> info(total);
    uint32_t got = 0, response = 0;
    ASSERT_TRUE((transfer->Read(info.data(), total, &got)).ok());
    ASSERT_TRUE((device_steps::End(transfer, &response)).ok());
    // Manufacturer, Model, DeviceVersion, SerialNumber close the dataset.
    std::vector<std::string> strings;
    size_t off = 8;
    // Offset 8 is where the first string starts. Skipping it takes its count byte and 2 bytes per
    // character, then 2 more for the field after it; an empty string leads to offset 11. Five
    // arrays follow, each a 4-byte count and 2-byte elements, so one with three elements takes 10
    // bytes.
    off += 1 + 2u * info[off] + 2;
    for (int array = 0; array < 5; ++array) off += 4 + 2 * base::DecodeFixed32(&info[off]);
    for (int i = 0; i < 3; ++i) {
      strings.push_back(PtpString(info, off));
      off += 1 + 2u * info[off];
    }
    // Both cameras report the same model here; the description and the firmware version are what
    // tell them apart.
    EXPECT_EQ(strings[1], "KELVOR QX90");
    firmwareByDescription[description] = strings[2];
  }
  EXPECT_EQ(firmwareByDescription[L"KELVOR QX90"], "1.30");
  EXPECT_EQ(firmwareByDescription[L"QX90 Second"], "1.10");
  // The second camera's own log must show the request, so its answer did not come from the first.
  EXPECT_NE(runner::Control("log 1").find("op 0x1001"), std::string::npos);
}

// Global because the callback takes no arguments, and atomic because it may run on another thread
// than the test.
std::atomic<int> g_changes{0};
void OnDeviceChange() { ++g_changes; }

TEST_F(UsbCameraTest, HotplugWatchSeesUnplugAndReplug) {
  ASSERT_TRUE(platform::posix::StartUsbHotplugWatch(OnDeviceChange));
  // A notice arriving in this pause goes into the starting count and is not mistaken for the
  // unplug.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int before = g_changes.load();
  Ok("unplug 0");
  EXPECT_TRUE(WaitFor([&] { return g_changes.load() > before; })) << "no notice of the departure";
  // The count is taken anew, so the notice that satisfied the unplug check cannot satisfy the
  // replug check too. Only growth is tested, not how many notices one change brings.
  int afterUnplug = g_changes.load();
  Ok("replug 0");
  EXPECT_TRUE(WaitFor([&] { return g_changes.load() > afterUnplug; }))
      << "no notice of the arrival";
  platform::posix::StopUsbHotplugWatch();
}

}  // namespace
}  // namespace simcam
