// The service over the real camera session, in process: the simulated camera
// behind the real PTP-over-USB container layer, real image files in a
// temporary folder of each test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "camera/session/session_internal.h"
#include "service/kelvor_tether_service.h"
#include "service/service_state.h"
#include "service/service_test_support.h"
#include "camera/session/session_test_support.h"
#include "testing/clock/manual_clock.h"
#include "testing/simcam/sim_camera.h"

namespace {

using service_test::SentMessage;

// Must match the caption in service/notifications.cpp word for word; the expected stderr text is
// this, a colon and a space, the warning and a newline.
const std::string kCaption = "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";

// The value of key in a message's canonical text ("key"=value).
std::string Field(const std::string& text, const std::string& key) {
  // Both quotes and the equals sign are part of the search, so a key cannot match the tail of a
  // longer one. They are also the 3 added to the key's length below.
  size_t at = text.find("\"" + key + "\"=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  size_t end = at;
  if (text[at] == '"') {
    // A text value keeps its quotes, so "shutter" comes back as "1/250" with them, while a number
    // comes back bare. The value ends at the next quote, so it must not contain one.
    end = text.find('"', at + 1) + 1;
  } else {
    while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
  }
  return text.substr(at, end - at);
}

// Drops the first and last character without checking that they are quotes, so it is meant for
// text values from Field.
std::string Unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

// In virtual time: the session's polls and pauses follow a manual clock
// that the test advances while it waits.
class ServiceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the warnings are expected on stderr, where two of the tests capture them.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/service_session_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tempFolder_ = pattern;
    // Set before the service exists, so that the session finds it whenever it picks a folder for
    // its images; the capture test expects them directly in here.
    setenv("TMPDIR", tempFolder_.c_str(), 1);
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    // The devices of whichever set devices_ holds when the session looks.
    service_ = std::make_unique<KelvorTetherService>(
        sent_, [this] { return devices_->Factory()(); }, clock_);
  }

  void TearDown() override {
    // The service goes first: its session reaches devices_ through the factory and writes into the
    // folder, so both must outlast it.
    service_.reset();
    devices_.reset();
    unsetenv("TMPDIR");
    std::filesystem::remove_all(tempFolder_);
  }

  std::shared_ptr<simcam::SimCamera> AddCamera(simcam::SimCameraConfig config = {}) {
    auto camera = std::make_shared<simcam::SimCamera>(config);
    // Remembers only the latest camera, which is the one the unplug test removes and plugs back
    // in.
    cameraIndex_ = devices_->AddCamera(camera);
    return camera;
  }

  // Every message up to and including the first of this type, once there.
  std::vector<SentMessage> TakeThrough(const std::string& type) {
    // Virtual time moves on until the message is there, so the take that follows needs no wait of
    // its own. Callers check the result, since the message may not have come.
    virtualTime_.Eventually([&] { return sent_.Holds(type); });
    return sent_.TakeThrough(type, std::chrono::seconds(0));
  }

  // "No reply" without timing: the commands run one at a time, each while
  // time moves on for its pauses, so whatever it sent is there when it
  // returns.
  std::vector<SentMessage> Run(void (KelvorTetherService::*command)(int32_t, AgLuaTE*),
                               int32_t id) {
    AgLuaTENil nil;
    // The command may pause on the manual clock, which moves only when advanced; without this it
    // could wait forever.
    virtualTime_.WhileAdvancing([&] {
      (service_.get()->*command)(id, &nil);
      return true;
    });
    // Takes notifications along with any reply, so a result that is not empty does not by itself
    // mean the command was answered.
    return sent_.Take();
  }

  // The service keeps references to this and to the clock, so both are declared before it and
  // destroyed after it.
  service_test::SentMessages sent_;
  testing_clock::ManualClock clock_;
  // service_ is looked up when the lambda runs, not when this member is built, at which point
  // there is no service yet.
  session_test::VirtualTime virtualTime_{
      clock_, [this] { return service_->Session().StateForTesting().m_RequestEvents.Idle(); }};
  std::unique_ptr<simcam::SimDeviceSet> devices_;
  std::unique_ptr<KelvorTetherService> service_;
  size_t cameraIndex_ = 0;
  std::string tempFolder_;
};

TEST_F(ServiceSessionTest, ListConnectSettingsCaptureDisconnect) {
  auto camera = AddCamera();
  camera->SetConditionWord(simcam::kCondIsoSpeed, 400);
  camera->SetConditionWord(simcam::kCondShutterNumerator, 1);
  camera->SetConditionWord(simcam::kCondShutterDenominator, 250);
  // Apertures are held in tenths: 80 is reported as 8. The shutter, 1/250 = 0.004, is not above a
  // quarter second and so stays a fraction.
  camera->SetConditionWord(simcam::kCondAperture, 80);

  auto messages = Run(&KelvorTetherService::listDevices, 3);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 3);
  EXPECT_EQ(messages[0].type, "ok");
  EXPECT_EQ(
      messages[0].data,
      R"({"devices"={1={"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999}}})");

  messages = Run(&KelvorTetherService::connectDevice, 4);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 4);
  EXPECT_EQ(messages[0].data, R"({"camera_name"="KELVOR QX90"})");
  EXPECT_TRUE(camera->InVendorMode());

  // Settings are announced on every tenth status report only, so this lets time run through as
  // many as that takes.
  messages = TakeThrough("cameraSettingsChanged");
  ASSERT_FALSE(messages.empty());
  const std::string settings = messages.back().data;
  EXPECT_EQ(messages.back().id, 0);
  EXPECT_EQ(Field(settings, "isoSpeed"), "400");
  EXPECT_EQ(Field(settings, "shutter"), "\"1/250\"");
  EXPECT_EQ(Field(settings, "aperture"), "8");

  messages = Run(&KelvorTetherService::doCapture, 5);
  // A capture has no reply of its own; its outcome arrives later as notifications with id 0.
  for (const auto& m : messages) EXPECT_NE(m.type, "ok");
  messages = TakeThrough("fileDownloadComplete");
  std::string added;
  for (const auto& m : messages) {
    if (m.type == "objectWasAdded") added = m.data;
  }
  ASSERT_FALSE(added.empty()) << "objectWasAdded must come before fileDownloadComplete";
  const std::string complete = messages.back().data;
  EXPECT_EQ(messages.back().id, 0);
  EXPECT_EQ(Field(added, "capture_id"), "1");
  EXPECT_EQ(Field(added, "has_sidecar"), "0");
  EXPECT_EQ(Field(complete, "capture_id"), "1");
  // The two agree because nothing took the announced name in between; otherwise the saved file
  // could have another one.
  EXPECT_EQ(Field(complete, "file_path"), Field(added, "file_name"));
  const std::string path = Unquote(Field(complete, "file_path"));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(tempFolder_));
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::to_string(std::filesystem::file_size(path)), Field(added, "file_size"));

  messages = Run(&KelvorTetherService::getCaptureInfo, 6);
  // Status notifications can come before the reply, so the reply is looked for at the end and not
  // at a fixed position.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().id, 6);
  EXPECT_EQ(messages.back().data, "{\"capture_id\"=1,\"size\"=" + Field(added, "file_size") +
                                      ",\"szFileName\"=\"" + path + "\"}");

  messages = Run(&KelvorTetherService::disconnectDevice, 7);
  for (const auto& m : messages) EXPECT_NE(m.type, "ok");
  // Run returns only when the command has, so the camera must have left vendor mode by then.
  EXPECT_FALSE(camera->InVendorMode());
  EXPECT_FALSE(service_->Session().StateForTesting().m_Connected.load());
}

TEST_F(ServiceSessionTest, ListingWithoutExactlyOneCameraIsNotAnswered) {
  struct Case {
    int cameras;
    // Adds one device that is not a PTP camera; it must bring up the warning and still not count
    // as a camera.
    bool massStorage;
  } cases[] = {{0, false}, {2, false}, {0, true}};
  for (const Case& c : cases) {
    // A new set for each case, so cameras do not add up; the service sees it because its factory
    // reads devices_ at each call.
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    for (int i = 0; i < c.cameras; ++i) AddCamera();
    if (c.massStorage) devices_->AddOtherDevice("DSC_QX90");
    testing::internal::CaptureStderr();
    auto messages = Run(&KelvorTetherService::listDevices, 1);
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(messages.empty()) << c.cameras << " cameras";
    // The cases without such a device must print nothing, so silence is checked as well as the
    // warning.
    EXPECT_EQ(warning, c.massStorage ? kCaption +
                                           ": Please make sure that the Camera USB connection "
                                           "mode is set to PTP.\n"
                                     : "");
  }
}

TEST_F(ServiceSessionTest, OldFirmwareWarnsAndLeavesConnectUnanswered) {
  simcam::SimCameraConfig config;
  config.firmware = "1.10";
  auto camera = AddCamera(config);
  // The listing still answers for this camera: the firmware matters only when connecting.
  ASSERT_EQ(Run(&KelvorTetherService::listDevices, 1).size(), 1u);
  testing::internal::CaptureStderr();
  auto messages = Run(&KelvorTetherService::connectDevice, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kCaption +
                ": Current camera firmware version not supported. Please update to the latest "
                "version.\n");
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(camera->InVendorMode());
}

TEST_F(ServiceSessionTest, LosingTheCameraSendsOneDeviceRemoved) {
  AddCamera();
  ASSERT_EQ(Run(&KelvorTetherService::listDevices, 1).size(), 1u);
  ASSERT_EQ(Run(&KelvorTetherService::connectDevice, 2).size(), 1u);
  devices_->Unplug(cameraIndex_);
  auto messages = TakeThrough("deviceRemoved");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().id, 0);
  // The name must still be known after the camera has gone, since the plug-in identifies the lost
  // device by it.
  EXPECT_EQ(messages.back().data, R"({"device_id"="KELVOR QX90"})");

  // Back again while no session is open: announced on the device change.
  devices_->Replug(cameraIndex_);
  // Called by hand here, as no host window passes on the device change.
  service_->Session().KcsOnChangedUsbDevicesConnect();
  messages = TakeThrough("deviceAdded");
  ASSERT_FALSE(messages.empty());
  // A second report of the same loss would turn up among these messages, ahead of "deviceAdded".
  for (const auto& m : messages) EXPECT_NE(m.type, "deviceRemoved");
  EXPECT_EQ(messages.back().data,
            R"({"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999})");
}

}  // namespace
