/*
 * Drives the service directly, without a device or a pipe: the tests call the camera callbacks and
 * the client commands as the session and the client would, and compare the messages that a
 * recording sink took down. A callback's message has id 0, while a reply repeats the id of its
 * request. Status records have an effect at every tenth callback, so the tests count those calls
 * with care. The expected texts are in the form ToText gives to value trees, with "=" between key
 * and value. The last test runs callbacks and commands on two threads at once.
 */
#include <cstdlib>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/kelvor_tether_service.h"
#include "service/service_state.h"
#include "service/service_test_support.h"

namespace tether_service {

namespace {

using service_test::SentMessage;
using service_test::ToText;

// Gives each test a fresh service, with its callback count at zero and no settings or image
// recorded yet.
class TetherServiceTest : public ::testing::Test {
 protected:
  // Empties the sink, so that a check sees just what was sent since the last call.
  std::vector<SentMessage> TakeSent() { return sent_.Take(); }

  // Delivers ten status callbacks, the last with this record: one refresh.
  void Refresh(camera_protocol::KCS_CAMERA_STATUS status) {
    camera_protocol::KCS_CAMERA_STATUS other{};
    // The nine zero records only advance the service's count. The count must stand at a multiple
    // of ten beforehand, or one of these would be the refreshing call and the wanted record would
    // be passed over.
    for (int i = 0; i < 9; ++i) service_.WatchCameraStatusCallback(other);
    service_.WatchCameraStatusCallback(status);
  }

  // Aperture is given in tenths: 56 is reported as 5.6 and 80 as 8. The default exposureMode of 1
  // leaves the shutter speed as a number.
  static camera_protocol::KCS_CAMERA_STATUS Status(uint32_t iso, uint32_t numerator,
                                                   uint32_t denominator, uint32_t aperture,
                                                   const char* whiteBalance,
                                                   uint32_t exposureMode = 1) {
    camera_protocol::KCS_CAMERA_STATUS status{};
    status.IsoSpeed = iso;
    status.ShutterSpeedNumerator = numerator;
    status.ShutterSpeedDenominator = denominator;
    status.Aperture = aperture;
    // The record was zeroed and the last byte is left out of the copy, so the text keeps its
    // terminator even when whiteBalance is too long.
    std::strncpy(status.WhiteBalance, whiteBalance, sizeof status.WhiteBalance - 1);
    status.ExposureMode = exposureMode;
    return status;
  }

  // The order of these members matters: service_ is given the sink and the clock when it is built,
  // so both must stand before it, and they are destroyed after it.
  service_test::SentMessages sent_;
  platform::SystemClock clock_;
  KelvorTetherService service_{sent_, nullptr, clock_};  // no devices
};

// Modes 9 and 12 win over any numbers, even 0/0. Otherwise a zero on either side gives the plain
// fraction. The change from fraction to decimal lies just above a quarter: 1/4 stays "1/4", while
// 251/1000 becomes "0.3".
TEST(ExposureFormatTest, ShutterText) {
  struct Case {
    uint32_t numerator, denominator, exposureMode;
    const char* text;
  } cases[] = {
      {1, 8000, 1, "1/8000"},
      {1, 4, 1, "1/4"},
      {1, 3, 1, "0.3"},
      {3, 10, 1, "0.3"},
      {1, 2, 1, "0.5"},
      {2, 3, 1, "0.7"},
      {1, 1, 1, "1.0"},
      {13, 10, 1, "1.3"},
      {5, 4, 1, "1.3"},
      {2, 1, 1, "2.0"},
      {30, 1, 1, "30.0"},
      {0, 0, 1, "0/0"},
      {7, 0, 1, "7/0"},
      {0, 5, 1, "0/5"},
      {1, 125, 9, "Bulb"},
      {1, 125, 12, "Bulb"},
      {1, 125, 10, "1/125"},
      {30, 1, 9, "Bulb"},
      {0, 0, 12, "Bulb"},
      {251, 1000, 1, "0.3"},
      // The quotient's double is what is rounded: a double exactly halfway
      // goes away from zero (1.25, 0.75), the nearest double of 0.35 and of
      // 1.15 lies below the half.
      {7, 20, 1, "0.3"},
      {23, 20, 1, "1.1"},
      {3, 4, 1, "0.8"},
      {9, 20, 1, "0.5"},
      {21, 20, 1, "1.1"},
      {25, 8, 1, "3.1"},
      {13, 4, 1, "3.3"},
      {1, 3, 1, "0.3"},
      {4294967295u, 1, 1, "4294967295.0"},
      {4294967295u, 4294967294u, 1, "1.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tether_service::FormatShutterSpeed(c.numerator, c.denominator, c.exposureMode),
              c.text)
        << c.numerator << "/" << c.denominator << " mode " << c.exposureMode;
    EXPECT_LE(std::strlen(c.text), 31u);
  }
}

// The mode is not an argument: it comes from the stored record. Before a refresh that is the zero
// record, so 1/125 stays a fraction; mode 9 then turns 5/4 into "Bulb" as well.
TEST_F(TetherServiceTest, GetShutterSpeedStringsFollowsTheExposureModeOfTheLastRefresh) {
  EXPECT_EQ(service_.GetShutterSpeedStrings(1, 125), "1/125");
  Refresh(Status(100, 1, 125, 56, "AWB", 9));
  TakeSent();
  EXPECT_EQ(service_.GetShutterSpeedStrings(1, 125), "Bulb");
  EXPECT_EQ(service_.GetShutterSpeedStrings(5, 4), "Bulb");
}

// A query before any status is still answered with "ok". The shutter reads "0/0" because both of
// its parts are zero.
TEST_F(TetherServiceTest, SettingsBeforeTheFirstRefreshAreThoseOfAZeroRecord) {
  service_.getCameraSettings(41, nullptr);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 41);
  EXPECT_EQ(messages[0].type, "ok");
  EXPECT_EQ(messages[0].data, R"({"aperture"=0,"isoSpeed"=0,"shutter"="0/0","whiteBalance"=""})");
}

// Nine callbacks must leave no trace: no message is sent and the settings stay zero. The tenth
// call's own record counts, not one of those before it.
TEST_F(TetherServiceTest, EveryTenthStatusCallbackRefreshesAndNotifies) {
  camera_protocol::KCS_CAMERA_STATUS early = Status(6400, 1, 8000, 220, "Shade");
  for (int i = 0; i < 9; ++i) service_.WatchCameraStatusCallback(early);
  EXPECT_TRUE(TakeSent().empty());
  service_.getCameraSettings(1, nullptr);
  EXPECT_EQ(TakeSent()[0].data, R"({"aperture"=0,"isoSpeed"=0,"shutter"="0/0","whiteBalance"=""})");

  // 5/4 is 1.25, which rounds to "1.3", and aperture 56 becomes 5.6.
  camera_protocol::KCS_CAMERA_STATUS tenth = Status(100, 5, 4, 56, "AWB");
  service_.WatchCameraStatusCallback(tenth);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 0);
  EXPECT_EQ(messages[0].type, "cameraSettingsChanged");
  EXPECT_EQ(messages[0].data,
            R"({"aperture"=5.6,"isoSpeed"=100,"shutter"="1.3","whiteBalance"="AWB"})");

  service_.getCameraSettings(77, nullptr);
  messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 77);
  EXPECT_EQ(messages[0].type, "ok");
  EXPECT_EQ(messages[0].data,
            R"({"aperture"=5.6,"isoSpeed"=100,"shutter"="1.3","whiteBalance"="AWB"})");

  // The next refresh is the twentieth call, with the values of that call.
  Refresh(Status(800, 1, 4, 80, "Daylight", 12));
  // Mode 12 hides the 1/4 behind "Bulb", and aperture 80 is written as 8, without a decimal.
  messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data,
            R"({"aperture"=8,"isoSpeed"=800,"shutter"="Bulb","whiteBalance"="Daylight"})");
}

// The field is filled to its last byte, so nothing in it ends the text. The closing quote after
// exactly 32 letters in the pattern would fail to match if reading ran on into the next field.
TEST_F(TetherServiceTest, WhiteBalanceWithoutTerminatorIsCutAtTheRecord) {
  camera_protocol::KCS_CAMERA_STATUS status{};
  std::memset(status.WhiteBalance, 'W', sizeof status.WhiteBalance);
  Refresh(status);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].data.find("\"whiteBalance\"=\"" + std::string(32, 'W') + "\""),
            std::string::npos);
}

TEST_F(TetherServiceTest, CaptureInfoBeforeAnyImageHasAnEmptyFileName) {
  service_.getCaptureInfo(5, nullptr);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, 5);
  EXPECT_EQ(messages[0].type, "ok");
  EXPECT_EQ(messages[0].data, R"({"capture_id"=0,"size"=0,"szFileName"=""})");
}

// Six callbacks give four messages, as CapturedImageCallback sends none. The capture id counts the
// created images from 1 and has nothing to do with the 0x10001 handed to the callback. The raw
// flag of the second image shows up as has_sidecar.
TEST_F(TetherServiceTest, CapturesAreAnnouncedInOrderAndCounted) {
  // The session reuses one buffer for every saved path.
  char sessionPath[64] = "/tmp/DSC00001.JPG";
  service_.CapturedImageCallback(0x10001);
  service_.CreatedImageDataCallback(sessionPath, false, 1000);
  service_.SavedImageFileCallback(sessionPath, false, 1000, false, {});
  std::strcpy(sessionPath, "/tmp/DSC00002.ARW");
  service_.CapturedImageCallback(0x10002);
  // 4000000000 is above 2147483647, so a size passed through a signed 32-bit value would come out
  // negative here.
  service_.CreatedImageDataCallback(sessionPath, true, 4000000000u);
  // The announced name was taken before the file was put in place.
  std::strcpy(sessionPath, "/tmp/DSC00002-1.ARW");
  service_.SavedImageFileCallback(sessionPath, true, 3999999999u, false, {});

  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 4u);
  for (const auto& m : messages) EXPECT_EQ(m.id, 0);
  EXPECT_EQ(messages[0].type, "objectWasAdded");
  EXPECT_EQ(messages[0].data,
            R"({"capture_id"=1,"file_name"="/tmp/DSC00001.JPG","file_size"=1000,"has_sidecar"=0})");
  EXPECT_EQ(messages[1].type, "fileDownloadComplete");
  EXPECT_EQ(messages[1].data, R"({"capture_id"=1,"file_path"="/tmp/DSC00001.JPG"})");
  EXPECT_EQ(messages[2].type, "objectWasAdded");
  EXPECT_EQ(
      messages[2].data,
      R"({"capture_id"=2,"file_name"="/tmp/DSC00002.ARW","file_size"=4000000000,"has_sidecar"=1})");
  EXPECT_EQ(messages[3].type, "fileDownloadComplete");
  EXPECT_EQ(messages[3].data, R"({"capture_id"=2,"file_path"="/tmp/DSC00002-1.ARW"})");

  // After a successful save the record holds the path and size of the saved file, no longer those
  // announced when the image was created.
  service_.getCaptureInfo(9, nullptr);
  messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data,
            R"({"capture_id"=2,"size"=3999999999,"szFileName"="/tmp/DSC00002-1.ARW"})");
}

// The fourth argument, true here, reports the failure. The record then keeps the size 500 from the
// creation; the 123 of the broken write must not replace it.
TEST_F(TetherServiceTest, FailedFileWriteIsNeitherAnnouncedNorRecorded) {
  service_.CreatedImageDataCallback("/tmp/a.JPG", false, 500);
  service_.SavedImageFileCallback("/tmp/a.JPG", false, 123, true, {});
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].type, "objectWasAdded");

  service_.getCaptureInfo(3, nullptr);
  EXPECT_EQ(TakeSent()[0].data, R"({"capture_id"=1,"size"=500,"szFileName"="/tmp/a.JPG"})");
}

// Quotes, backslash, tab and a three-byte UTF-8 character must arrive byte for byte. The text form
// used here does not escape them, so the path is searched for as it is. A null path becomes an
// empty name, and the message is still sent.
TEST_F(TetherServiceTest, HostilePathTextTravelsUnchanged) {
  const std::string path = "/tmp/\"quoted\" \\ ;$(x)\t\xE3\x81\x82.JPG";
  service_.CreatedImageDataCallback(path.c_str(), false, 1);
  service_.CreatedImageDataCallback(nullptr, false, 2);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].data.find("\"file_name\"=\"" + path + "\""), std::string::npos);
  EXPECT_NE(messages[1].data.find("\"file_name\"=\"\""), std::string::npos);
}

// The name is read from the session first, so the test holds whatever name a session without a
// device reports. It serves both as device_id and as name.
TEST_F(TetherServiceTest, CameraArrivalAndLossCarryTheCameraName) {
  const std::string name = service_.Session().KcsGetCurrentDeviceName();
  service_.RequestStartConnectCameraCallback();
  service_.ConnectedCameraRemovedCallback();
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, 0);
  EXPECT_EQ(messages[0].type, "deviceAdded");
  EXPECT_EQ(messages[0].data,
            "{\"device_id\"=\"" + name + "\",\"name\"=\"" + name + "\",\"serialNumber\"=999}");
  EXPECT_EQ(messages[1].id, 0);
  EXPECT_EQ(messages[1].type, "deviceRemoved");
  EXPECT_EQ(messages[1].data, "{\"device_id\"=\"" + name + "\"}");
}

// The table comes back as a raw pointer that the caller must free, hence the unique_ptr.
TEST_F(TetherServiceTest, CameraInfoTable) {
  std::unique_ptr<values::AgLuaTETable> info(KelvorTetherService::cameraInfo("KELVOR QX90"));
  EXPECT_EQ(ToText(info.get()),
            R"({"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999})");
}

TEST_F(TetherServiceTest, WarningsGoToTheUserNotThePlugIn) {
  // With neither variable set there is no display to show a warning on, and the text is expected
  // on standard error.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const std::string caption = "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
  struct Case {
    int32_t code;
    std::string line;
  } cases[] = {
      {0, caption + ": Please make sure that the Camera USB connection mode is set to PTP.\n"},
      {1, caption + ": Current camera firmware version not supported. Please update to the latest "
                    "version.\n"},
      {2, ""},
      {-1, ""},
  };
  // Codes 0 and 1 have a text; 2 and -1 stand for codes without one and must print nothing.
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    service_.KcsNotificationCallback(static_cast<camera_session::EKcsNotificationCode>(c.code));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << "code " << c.code;
  }
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(TetherServiceTest, CommandsWithoutAReplySendNothingWhateverTheirData) {
  values::AgLuaTETable data;
  data.Set("anything", new values::AgLuaTENumber(1));
  values::AgLuaTENil nil;
  // Three shapes of data are tried: a filled table, a nil value and a null pointer.
  for (values::AgLuaTE* message :
       {static_cast<values::AgLuaTE*>(&data), static_cast<values::AgLuaTE*>(&nil),
        static_cast<values::AgLuaTE*>(nullptr)}) {
    service_.downloadThumbnail(1, message);
    service_.startDownload(2, message);
    service_.disconnectDevice(3, message);  // no session is open
  }
  EXPECT_TRUE(TakeSent().empty());
}

// The reply repeats even a negative id, and the string sent as data has no influence on it.
TEST_F(TetherServiceTest, DeviceInfoRepliesWithTheCurrentName) {
  values::AgLuaTEString data("ignored");
  service_.getDeviceInfo(-7, &data);
  auto messages = TakeSent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, -7);
  EXPECT_EQ(messages[0].type, "ok");
  EXPECT_EQ(
      messages[0].data,
      "{\"camera_name\"=\"" + std::string(service_.Session().KcsGetCurrentDeviceName()) + "\"}");
}

// Readers on the pipe thread must see one refresh whole while the watch
// thread writes the next one.
TEST_F(TetherServiceTest, SettingsAndCaptureInfoAreReadWhole) {
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    for (uint32_t k = 1; !stop.load(); ++k) {
      // One number k fills the whole record, so parts of two refreshes would disagree. For k = 20
      // the settings read iso 20, aperture 200 / 10 = 20 and shutter 20/1, "20.0".
      camera_protocol::KCS_CAMERA_STATUS status = Status(k, k, 1, k * 10, "AWB");
      service_.WatchCameraStatusCallback(status);
      std::string path = "/tmp/" + std::to_string(k);
      // The k-th call gets capture id k, so id, size and path must all show the same number.
      service_.CreatedImageDataCallback(path.c_str(), false, k);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    service_.getCameraSettings(1, nullptr);
    service_.getCaptureInfo(2, nullptr);
    for (const auto& m : TakeSent()) {
      // The watch thread's own notifications land in the same sink; only the replies are compared.
      if (m.type != "ok") continue;
      if (m.data.find("isoSpeed") != std::string::npos) {
        // iso k, shutter k/1 -> "k.0", aperture k.
        auto iso = m.data.substr(m.data.find("\"isoSpeed\"=") + 11);
        iso = iso.substr(0, iso.find(','));
        // Before the first refresh the shutter is "0/0", not "0.0", so the comparison below would
        // not hold.
        if (iso == "0") continue;
        EXPECT_NE(m.data.find("\"aperture\"=" + iso + ","), std::string::npos) << m.data;
        EXPECT_NE(m.data.find("\"shutter\"=\"" + iso + ".0\""), std::string::npos) << m.data;
      } else {
        auto size = m.data.substr(m.data.find("\"size\"=") + 7);
        size = size.substr(0, size.find(','));
        EXPECT_NE(m.data.find("\"capture_id\"=" + size + ","), std::string::npos) << m.data;
        // With no image yet, id and size are both 0 and agree, but the file name is empty.
        if (size != "0") {
          EXPECT_NE(m.data.find("\"szFileName\"=\"/tmp/" + size + "\""), std::string::npos)
              << m.data;
        }
      }
    }
  }
  // The writer loops until this is set, so it must come before the join. The checks above are
  // EXPECTs, which do not return early: leaving the function with the thread still joinable would
  // end the program.
  stop.store(true);
  watch.join();
}

}  // namespace

}  // namespace tether_service
