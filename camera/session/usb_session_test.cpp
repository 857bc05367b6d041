// The session over the real PTP-over-USB path (libusb), against the camera
// that simcam-runner presents through umockdev. Runs only under the runner:
//   simcam-runner --camera=,,,9000001 --log=LOG -- camera_session_tests
//       --gtest_filter='SessionOverUsb*'   (with KCS_USB_TEST_LOG=LOG)
// The image is then larger than the transfer ring several times over and no
// packet multiple, so its file is written from buffers that go round the ring.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "camera/session/session_test_support.h"
#include "testing/simcam/sim_object.h"

namespace session_test {
namespace {

// Runs one complete tethering session against the simulated USB camera: find the device, connect,
// capture, compare the saved file with the camera's own object, end. The session reports to
// recorder_ from its watch thread, so the test waits on the recorder and copies what it needs
// under the recorder's lock. SetUp must point TMPDIR at the new folder before it creates the
// session, and the operation log is read only after tethering has ended.
class SessionOverUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp, so the test body does not run. TearDown still does, and copes
    // with the null session_ and empty folder_.
    if (std::getenv("SIMCAM_CONTROL") == nullptr) {
      GTEST_SKIP() << "needs the simulated USB camera of simcam-runner";
    }
    char pattern[] = "/tmp/tk-session-usb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = std::string(pattern) + "/";
    setenv("TMPDIR", folder_.c_str(), 1);
    session_ = std::make_unique<camera_session::KelvorCameraSession>(
        &platform::CreatePortableDeviceManager, clock_, recorder_);
  }
  void TearDown() override {
    // The session goes first, so that it is no longer using the folder when that is deleted.
    session_.reset();
    if (!folder_.empty()) std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  static std::string CameraLog() {
    // Without the variable, or if the file can't be opened, the result is an empty string.
    const char* path = std::getenv("KCS_USB_TEST_LOG");
    if (path == nullptr) return std::string();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string folder_;
  platform::SystemClock clock_;
  Recorder recorder_;
  std::unique_ptr<camera_session::KelvorCameraSession> session_;
};

TEST_F(SessionOverUsbTest, ListStartCaptureAndEnd) {
  Recorder& recorder = recorder_;
  ASSERT_EQ(session_->KcsGetKelvorTetheringDeviceList(), 1u);
  EXPECT_EQ(session_->KcsGetCurrentDeviceName(), "KELVOR QX90");
  ASSERT_TRUE(session_->KcsStartTethering());
  // A second report shows that the status is polled repeatedly, not just once at connection.
  ASSERT_TRUE(recorder.WaitUntil([](Recorder& r) { return r.statusCalls >= 2; }));

  session_->KcsDoCapture();
  ASSERT_TRUE(recorder.WaitUntil([](Recorder& r) { return !r.saved.empty(); }));
  const SavedFile saved = recorder.With([](Recorder& r) { return r.saved[0]; });
  const uint32_t handle = recorder.With([](Recorder& r) { return r.capturedHandles.at(0); });
  EXPECT_FALSE(saved.fileAccessError);
  // folder_ already ends in '/', so the path must have two slashes after the temporary folder's
  // name.
  ASSERT_EQ(saved.path.compare(0, folder_.size() + 1, folder_ + "/"), 0);
  std::ifstream file(saved.path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), saved.nBytes);
  const std::string name = saved.path.substr(saved.path.rfind('/') + 1);  // DSC0nnnn.JPG
  ASSERT_EQ(name.size(), 12u) << name;
  // The four digits after "DSC0" are the shot number: "DSC00012.JPG" gives "0012", hence 12.
  const uint32_t shot = static_cast<uint32_t>(std::stoul(name.substr(4, 4)));
  const std::vector<uint8_t> expected =
      simcam::SimObject::MakeJpeg(handle, shot, saved.nBytes, name)->AllBytes();
  // Compared as a bool, because EXPECT_EQ would print both images in full on a mismatch.
  EXPECT_TRUE(bytes == std::string(expected.begin(), expected.end()))
      << "the file differs from the camera's object";

  EXPECT_TRUE(session_->KcsEndTethering());
  const std::string log = CameraLog();
  // With the variable set, an unreadable log fails these checks instead of skipping them. The
  // first two entries differ only in their third parameter, 0x1 and 0x0; each is searched for on
  // its own, so their order isn't checked.
  if (std::getenv("KCS_USB_TEST_LOG") != nullptr) {
    EXPECT_NE(log.find("op 0x9001 params 0xD,0x13010,0x1,0x1,0x0 -> 0x2001"), std::string::npos)
        << log;
    EXPECT_NE(log.find("op 0x9001 params 0xD,0x13010,0x0,0x1,0x0 -> 0x2001"), std::string::npos)
        << log;
    EXPECT_NE(log.find("op 0x9003"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace session_test
