// Discovery through the Kcs interface over simulated device sets.
#include <clocale>
#include <cmath>
#include <cstring>
#include <thread>

#include "camera/session/session_test_support.h"

namespace session_test {
namespace {

using camera_session::EKcsNotificationCode;
using camera_session::NotifyFirmwareNotSupported;
using camera_session::NotifyMassStorageCameraFound;
using simcam::SimCameraConfig;

// Sets only the description that enumeration reads as the device name. Model and firmware keep the
// simulated camera's defaults.
SimCameraConfig Named(const std::string& product) {
  SimCameraConfig config;
  config.product = product;
  return config;
}

class DiscoveryTest : public SessionTest {};

// The cases show the two match lengths: a camera needs all eleven characters of "KELVOR QX90" at
// the start of its description, a mass-storage one the eight of "DSC_QX90". Whatever follows the
// prefix is ignored, so "DSC_QX90 Disk" matches and "DSC_QX9" does not.
TEST_F(DiscoveryTest, EnumerationFindsTheSupportedCamerasByPrefix) {
  const struct Case {
    const char* name;
    std::vector<std::string> cameras;  // descriptions of simulated cameras
    std::vector<std::string> others;   // other devices
    uint32_t found;
    std::vector<std::string> records;  // DeviceName of records 0..
    // The last camera recorded becomes the current one, so two cameras give 1. With none found it
    // stays at its initial 0.
    uint32_t currentIndex;
    bool massStorage;
  } cases[] = {
      {"none", {}, {}, 0, {""}, 0, false},
      {"one", {"KELVOR QX90"}, {"USB Keyboard"}, 1, {"KELVOR QX90"}, 0, false},
      {"prefix that goes on", {"KELVOR QX90 Mark II"}, {}, 1, {"KELVOR QX90 Mark II"}, 0, false},
      {"ten characters are not enough", {"KELVOR QX9"}, {}, 0, {""}, 0, false},
      {"other model", {"KELVOR QX80"}, {}, 0, {""}, 0, false},
      {"two, in order, the second current",
       {"KELVOR QX90 A", "KELVOR QX90 B"},
       {},
       2,
       {"KELVOR QX90 A", "KELVOR QX90 B"},
       1,
       false},
      {"camera and a mass-storage one",
       {"KELVOR QX90"},
       {"DSC_QX90 Disk"},
       1,
       {"KELVOR QX90"},
       0,
       true},
      {"mass-storage only", {}, {"DSC_QX90"}, 0, {""}, 0, true},
      {"seven characters of mass storage", {}, {"DSC_QX9"}, 0, {""}, 0, false},
      {"description truncated to 31 characters",
       {"KELVOR QX90 with a very long description that goes on"},
       {},
       1,
       {"KELVOR QX90 with a very long de"},
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own, so no record, index or mass-storage flag of the case
    // before can show through. The recorder belongs to the fixture and outlives the session, so it
    // is cleared by hand.
    session_.reset();
    recorder_.Clear();
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    for (const std::string& d : c.cameras) AddCamera(Named(d));
    for (const std::string& d : c.others) devices_->AddOtherDevice(d);
    NewSession();

    EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), c.found);
    // Even a case that finds nothing lists one record, the empty name, so record 0 is checked to
    // be blank and c.records[c.currentIndex] below stays in range.
    for (size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_STREQ(DeviceInfoRecord(State(), static_cast<uint32_t>(i)).DeviceName,
                   c.records[i].c_str());
    }
    EXPECT_EQ(CurrentDeviceInfoIndex(State()), c.currentIndex);
    EXPECT_EQ(MassStorageCameraSeen(State()), c.massStorage);
    EXPECT_EQ(session_->KcsGetCurrentDeviceName(), c.records[c.currentIndex].c_str());
    recorder_.With([&](Recorder& r) {
      EXPECT_EQ(r.notifications.size(), c.massStorage ? 1u : 0u);
      if (c.massStorage) {
        EXPECT_EQ(r.notifications[0], NotifyMassStorageCameraFound);
      }
      // A list request may warn of a mass-storage camera, but it does not ask for a start; that
      // belongs to the device change path.
      EXPECT_EQ(r.requestStartCalls, 0);
      return 0;
    });
  }
}

// An enumeration without a camera resets the mass-storage flag but leaves the current name and
// index alone, so the last camera found is still named after it is gone.
TEST_F(DiscoveryTest, AnEnumerationThatFindsNoneKeepsTheCurrentCamera) {
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "");
  auto camera = AddCamera(Named("KELVOR QX90 first"));
  devices_->AddOtherDevice("DSC_QX90");
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  ASSERT_TRUE(MassStorageCameraSeen(State()));

  // The set is swapped under the living session, whose next enumeration must see the new one.
  devices_ = std::make_unique<simcam::SimDeviceSet>();  // nothing attached
  EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 0u);
  EXPECT_FALSE(MassStorageCameraSeen(State()));
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90 first");
  EXPECT_EQ(CurrentDeviceInfoIndex(State()), 0u);
}

// Cameras #0 to #31 fill the records, and #32 to #39 only raise the count. If the index wrapped
// instead, #32 would overwrite record 0 and #39 would be current, which the last three checks rule
// out.
TEST_F(DiscoveryTest, MoreThanThirtyTwoCamerasAreCountedButOnlyThirtyTwoRecorded) {
  for (int i = 0; i < 40; ++i) AddCamera(Named("KELVOR QX90 #" + std::to_string(i)));
  EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 40u);
  EXPECT_EQ(CurrentDeviceInfoIndex(State()), 31u);
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90 #31");
  EXPECT_STREQ(DeviceInfoRecord(State(), 0).DeviceName, "KELVOR QX90 #0");
}

TEST_F(DiscoveryTest, MassStorageWarningOnlyForANewSightingOnDeviceChange) {
  Recorder& recorder = recorder_;
  AddCamera();
  devices_->AddOtherDevice("DSC_QX90");

  // The device change path warns only when the flag goes from not seen to seen. The request to
  // start has no such memory: with one camera attached it is made on both calls, hence 2 below.
  session_->KcsOnChangedUsbDevicesConnect();  // first sighting: warn and announce
  session_->KcsOnChangedUsbDevicesConnect();  // the same device still attached: no second warning
  recorder.With([](Recorder& r) {
    EXPECT_EQ(r.notifications, std::vector<EKcsNotificationCode>{NotifyMassStorageCameraFound});
    EXPECT_EQ(r.requestStartCalls, 2);
    return 0;
  });

  // Every list request warns again while it is attached.
  EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  recorder.With([](Recorder& r) {
    // One warning from the device changes and one from each of the two list requests.
    EXPECT_EQ(r.notifications.size(), 3u);
    return 0;
  });
}

TEST_F(DiscoveryTest, DeviceChangeAnnouncesOnlyExactlyOneCamera) {
  Recorder& recorder = recorder_;
  session_->KcsOnChangedUsbDevicesConnect();  // no callbacks registered: nothing at all
  session_->KcsOnChangedUsbDevicesConnect();  // no camera
  AddCamera(Named("KELVOR QX90 A"));
  AddCamera(Named("KELVOR QX90 B"));
  session_->KcsOnChangedUsbDevicesConnect();  // two cameras
  recorder.With([](Recorder& r) {
    // Zero cameras and two cameras are treated alike: neither leads to a request to start.
    EXPECT_EQ(r.requestStartCalls, 0);
    EXPECT_TRUE(r.notifications.empty());
    return 0;
  });
  // A new set rather than a third camera, since A and B would still be counted and no single
  // camera would be left to announce.
  devices_ = std::make_unique<simcam::SimDeviceSet>();
  AddCamera(Named("KELVOR QX90 C"));
  session_->KcsOnChangedUsbDevicesConnect();
  recorder.With([](Recorder& r) {
    EXPECT_EQ(r.requestStartCalls, 1);
    return 0;
  });
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90 C");
}

// A device change whose broadcast never came is found by the check that
// compares the attached devices with the last enumeration.
TEST_F(DiscoveryTest, TheCheckHandlesAChangeThatNoBroadcastReported) {
  Recorder& recorder = recorder_;
  // Reads the count through the recorder's With, whose result is whatever the lambda returns.
  auto announced = [&] { return recorder.With([](Recorder& r) { return r.requestStartCalls; }); };
  session_->KcsCheckForMissedDeviceChange();  // the baseline: nothing to compare with yet
  EXPECT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 0u);
  // Added to the set directly, because the index it returns is needed to unplug and replug this
  // same camera.
  const size_t camera = devices_->AddCamera(std::make_shared<simcam::SimCamera>());
  session_->KcsCheckForMissedDeviceChange();
  EXPECT_EQ(announced(), 1);
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90");
  session_->KcsCheckForMissedDeviceChange();  // nothing changed since
  EXPECT_EQ(announced(), 1);
  devices_->Unplug(camera);
  session_->KcsCheckForMissedDeviceChange();  // a change, but no camera to offer
  devices_->Replug(camera);
  session_->KcsCheckForMissedDeviceChange();
  // Only the replug adds to the count. The check after the unplug saw a change too, but found no
  // camera to announce.
  EXPECT_EQ(announced(), 2);
}

// The handler must not even enumerate here. If it did, the later camera would become current, as
// the second of two does in the first test, and the DSC_QX90 device would set the flag.
TEST_F(DiscoveryTest, DeviceChangeWhileASessionIsOpenDoesNothing) {
  auto camera = StartWithOneCamera(Named("KELVOR QX90 connected"));
  AddCamera(Named("KELVOR QX90 later"));
  devices_->AddOtherDevice("DSC_QX90");
  session_->KcsOnChangedUsbDevicesConnect();
  recorder_.With([](Recorder& r) {
    EXPECT_EQ(r.requestStartCalls, 0);
    EXPECT_TRUE(r.notifications.empty());
    return 0;
  });
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90 connected");
  EXPECT_FALSE(MassStorageCameraSeen(State()));
}

// Reading stops at the first character that cannot continue the number: "1e" gives 1.0, "1.2.3"
// gives 1.2, and text without a leading number gives 0. Hexadecimal is accepted, so "0x1p1" is 1
// times 2 to the 1st, or 2.0. The comparison is exact, so each result must be the same double as
// the literal.
TEST(FirmwareNumberTest, ReadsLikeAtofInTheCLocale) {
  const struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.2", 1.2},  {"1.20", 1.2},     {"1.21", 1.21}, {"2.00", 2.0},       {"", 0.0},
      {"abc", 0.0},  {"  \t1.30", 1.3}, {"1.30b", 1.3}, {"+1.5", 1.5},       {"-2", -2.0},
      {"1e1", 10.0}, {"1e", 1.0},       {".5", 0.5},    {"1,5", 1.0},        {"0x1p1", 2.0},
      {"0x", 0.0},   {"+-1", 0.0},      {"1.2.3", 1.2}, {"1e999", HUGE_VAL}, {"1e-999", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(camera_session::ReadDecimalNumber(c.text), c.value);
  }
  // A locale whose decimal point is a comma changes nothing.
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  // On a machine with neither locale installed, setlocale returns null and changes nothing, and
  // these checks are skipped.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
      std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") != nullptr) {
    EXPECT_EQ(camera_session::ReadDecimalNumber("1.21"), 1.21);
    EXPECT_EQ(camera_session::ReadDecimalNumber("1,5"), 1.0);
  }
  // The locale is shared by the whole process, so later tests need the old one back. It was kept
  // as a string because further setlocale calls may overwrite the buffer the query returned.
  std::setlocale(LC_NUMERIC, old.c_str());
}

// Firmware is compared as a number: "1.2" and "1.20" are equal and fall short, 1.21 passes, and ""
// and "beta" read as 0. The model is tested first, so the other model ends after one read with no
// notice, although its 9.99 would pass.
TEST_F(DiscoveryTest, StartTestsModelAndFirmware) {
  const struct Case {
    const char* name;
    const char* model;
    const char* firmware;
    bool starts;
    bool firmwareNotice;
    size_t deviceInfoReads;  // the model read is one, the firmware read another
  } cases[] = {
      {"1.30 passes", "KELVOR QX90", "1.30", true, false, 2},
      {"1.21 passes", "KELVOR QX90", "1.21", true, false, 2},
      {"1.2 is not enough", "KELVOR QX90", "1.2", false, true, 2},
      {"1.20 is not enough", "KELVOR QX90", "1.20", false, true, 2},
      {"empty version", "KELVOR QX90", "", false, true, 2},
      {"text version", "KELVOR QX90", "beta", false, true, 2},
      {"other model fails silently", "KELVOR QX80", "9.99", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.reset();
    recorder_.Clear();
    devices_ = std::make_unique<simcam::SimDeviceSet>();
    SimCameraConfig config;
    config.model = c.model;
    config.firmware = c.firmware;
    auto camera = AddCamera(config);
    NewSession();
    // Every case is listed, even the other model, because enumeration goes by the product
    // description, which is left at its default. The model is known only once the start reads it
    // from the camera.
    ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
    EXPECT_EQ(session_->KcsStartTethering(), c.starts);
    // A refused start must leave nothing behind: not connected, and the camera not in vendor mode.
    EXPECT_EQ(State().m_Connected.load(), c.starts);
    EXPECT_EQ(camera->InVendorMode(), c.starts);
    EXPECT_EQ(CountOps(*camera, simcam::kOpGetDeviceInfo), c.deviceInfoReads);
    recorder_.With([&](Recorder& r) {
      EXPECT_EQ(r.notifications, c.firmwareNotice
                                     ? std::vector<EKcsNotificationCode>{NotifyFirmwareNotSupported}
                                     : std::vector<EKcsNotificationCode>{});
      return 0;
    });
    if (c.starts) {
      EXPECT_STREQ(DeviceInfoRecord(State(), 0).FirmwareVersion, c.firmware);
    }
  }
}

// The name is read on the pipe thread while a device change on the main
// thread rewrites the record; ThreadSanitizer sees any read outside the lock.
TEST_F(DiscoveryTest, TheCameraNameIsReadWholeWhileDevicesChange) {
  AddCamera(Named("KELVOR QX90 changing"));
  constexpr int kRounds = 300;
  std::thread deviceChanges([this] {
    for (int i = 0; i < kRounds; ++i) session_->KcsOnChangedUsbDevicesConnect();
  });
  // Mismatches are counted rather than asserted in the loop: an ASSERT that returned early would
  // destroy a thread not yet joined, which ends the process.
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The list request enumerates as well, so both threads rewrite the record while this one reads
    // it back. The name must come out complete in every round, never blank or half written.
    if (session_->KcsGetKelvorTetheringDeviceList() != 1u) ++wrong;
    if (session_->KcsGetCurrentDeviceName() != "KELVOR QX90 changing") ++wrong;
  }
  deviceChanges.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace session_test
