// The whole system end to end: the real service binary, started fresh for
// every test, finds the simulated cameras that simcam-runner presents as USB
// devices, and is driven over its real sockets by the client library or by
// tetherctl. Runs under the runner (ctest starts it so), with devices
//   0: camera "KELVOR QX90"   1: a second camera   2: "DSC_QX90" in mass-storage mode
// plugged in or out by each test before its service starts.
//
// "No reply" is shown without timing: the service handles commands one at a
// time, so when the "getDeviceInfo" sent right behind a request is answered
// and the request was not, it never will be.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tests/test_support.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"
#include "values/ag_lua_te.h"
#include "values/value_text_for_tests.h"

namespace {

namespace fs = std::filesystem;
using test_support::Control;
using test_support::Count;
using test_support::Hex;
using test_support::ReadFile;
using tether_client::PluginClient;
using tether_client::ReceivedMessage;
using tether_client::ReceiveResult;

// Bounds only limit how long a broken system can stall a test.
constexpr int kConnectMs = 10000;
constexpr auto kEventBound = std::chrono::seconds(30);
constexpr int kExitMs = 20000;

const std::string kCaption = "Kelvor Tethered Capture Plug-in for Adobe(R) Photoshop(R) Lightroom";
const std::string kMassStorageWarning =
    "Please make sure that the Camera USB connection mode is set to PTP.";
const std::string kFirmwareWarning =
    "Current camera firmware version not supported. Please update to the latest version.";

// The runner's devices: 0 the camera, 1 a second camera, 2 a camera in
// mass-storage mode; Plug takes their wanted states in that order.
constexpr size_t kCamera = 0;
constexpr uint32_t kDefaultImageBytes = 256 * 1024;

std::string Text(const values::AgLuaTE* value) { return values::ValueText(value); }

struct Message {
  int32_t id = 0;
  std::string type;
  std::string data;                        // canonical text
  std::shared_ptr<values::AgLuaTE> value;  // the data itself
};

std::string StringAt(const Message& m, const char* key) {
  if (!m.value || m.value->getType() != values::kAgLuaTETableType) return "<no table>";
  values::AgLuaTE* e = static_cast<values::AgLuaTETable*>(m.value.get())->elementForKey(key);
  if (e == nullptr || e->getType() != values::kAgLuaTEStringType) return "<absent>";
  return static_cast<values::AgLuaTEString*>(e)->getString();
}

double NumberAt(const Message& m, const char* key) {
  if (!m.value || m.value->getType() != values::kAgLuaTETableType) return -1;
  values::AgLuaTE* e = static_cast<values::AgLuaTETable*>(m.value.get())->elementForKey(key);
  if (e == nullptr || e->getType() != values::kAgLuaTENumberType) return -1;
  return static_cast<values::AgLuaTENumber*>(e)->value();
}

// Operations with this code the camera has received so far.
int CountOperations(size_t device, uint16_t code) {
  std::string log = Control("log " + std::to_string(device));
  char needle[32];
  std::snprintf(needle, sizeof needle, "op 0x%04X", code);
  return static_cast<int>(Count(log, needle));
}

bool VendorMode(size_t device) { return Control("vendormode " + std::to_string(device)) == "ok 1"; }

// Vendor-mode-off operations the camera has received so far.
int VendorModeOffs(size_t device) {
  return static_cast<int>(
      Count(Control("log " + std::to_string(device)), "op 0x9001 params 0xD,0x13010,0x0,"));
}

bool CameraHoldsAnImage(size_t device) {
  return Control("status " + std::to_string(device)).find("unacknowledged=0") == std::string::npos;
}

// Names of the partial files in folder.
std::vector<std::string> PartialFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tk-partial-", 0) == 0) names.push_back(name);
  }
  return names;
}

// Runs a program and collects its standard output and exit status.
struct ProgramResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& workDir) {
  ProgramResult result;
  const std::string outPath = workDir + "/program.stdout";
  const std::string errPath = workDir + "/program.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::string> words = argv;
    // tetherctl waits as long as a loaded machine under the sanitizers may
    // take to open a session.
    if (words[0] == TK_TETHERCTL_BINARY) words.insert(words.begin() + 1, {"--timeout", "120"});
    test_support::ExecWithOutput(words, outPath, errPath);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = test_support::ExitCode(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

class SystemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(simcam::runner::UnderRunner()) << "run this under simcam-runner";
    // Headless: the warnings must come as lines on standard error.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }

  void SetUp() override {
    dir_ = tether_client::MakeTempDirectory("tk_system_");
    ASSERT_FALSE(dir_.empty());
    imageDir_ = dir_ + "/images";
    fs::create_directory(imageDir_);
    // The service inherits these: its channel directory and temporary folder.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("TMPDIR", imageDir_.c_str(), 1);
    Plug({true, false, false});
    ResetCamera(kCamera);
    // Left over by an earlier test, an image would be delivered into this one.
    EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
  }

  void TearDown() override {
    client_.Close();
    if (service_) {
      int exitCode;
      if (!service_->WaitForExit(kExitMs, &exitCode)) service_->Kill();
      const std::string errors = service_->Stderr();
      EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
      EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    }
    service_.reset();
    unsetenv("TMPDIR");
    tether_client::RemoveDirectoryTree(dir_);
  }

  // Brings the devices into this plug state; changes happen only where the
  // state differs, before the service starts.
  static void Plug(std::array<bool, 3> wanted) {
    static std::array<bool, 3> plugged = {true, true, true};
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (plugged[i] == wanted[i]) continue;
      Control((wanted[i] ? "replug " : "unplug ") + std::to_string(i));
      plugged[i] = wanted[i];
    }
  }

  static void ResetCamera(size_t device) {
    const std::string n = std::to_string(device) + " ";
    const std::pair<uint32_t, uint32_t> words[] = {
        {simcam::kCondWhiteBalance, 0},         {simcam::kCondExposureMode, 1},
        {simcam::kCondReleaseOption, 0},        {simcam::kCondShutterNumerator, 1},
        {simcam::kCondShutterDenominator, 125}, {simcam::kCondAperture, 56},
        {simcam::kCondIsoSpeed, 100},           {simcam::kCondRecordingFormatA, 1},
        {simcam::kCondRecordingFormatB, 1},     {simcam::kCondDriveMode, 0},
    };
    for (const auto& [offset, value] : words) {
      Control("set " + n + std::to_string(offset) + " " + std::to_string(value));
    }
    Control("firmware " + n + "1.30");
    Control("imagebytes " + n + std::to_string(kDefaultImageBytes));
    Control("name " + n);
    Control("sizelie " + n + "none");
  }

  void StartService() {
    service_ = std::make_unique<tether_client::ServiceProcess>();
    ASSERT_TRUE(service_->Start(TK_SERVICE_BINARY, dir_, dir_ + "/service"));
    ASSERT_TRUE(client_.Connect(dir_, kConnectMs));
  }

  void Send(int32_t id, const char* command, const values::AgLuaTE* data = nullptr) {
    ASSERT_TRUE(client_.SendRequest(id, command, data)) << command;
  }

  static Message ToMessage(ReceivedMessage* received) {
    Message m;
    m.id = received->messageId;
    if (received->messageType && received->messageType->getType() == values::kAgLuaTEStringType) {
      m.type = static_cast<values::AgLuaTEString*>(received->messageType.get())->getString();
    }
    m.data = Text(received->messageData.get());
    m.value.reset(received->messageData.release());
    return m;
  }

  // Receives into seen_ until the service closes the connection; false at
  // the bound.
  bool ReceiveUntilClosed() {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (std::chrono::steady_clock::now() < deadline) {
      ReceivedMessage received;
      const ReceiveResult result = client_.Receive(500, &received);
      if (result == ReceiveResult::kTimeout) continue;
      if (result != ReceiveResult::kMessage) return true;
      seen_.push_back(ToMessage(&received));
    }
    return false;
  }

  // Receives until a message matches; everything received before it stays
  // in seen_. Fails the test (and returns an empty message) at the bound.
  Message WaitFor(const std::function<bool(const Message&)>& match, const std::string& what) {
    for (size_t i = cursor_; i < seen_.size(); ++i) {
      if (match(seen_[i])) {
        cursor_ = i + 1;
        return seen_[i];
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (std::chrono::steady_clock::now() < deadline) {
      ReceivedMessage received;
      ReceiveResult result = client_.Receive(500, &received);
      if (result == ReceiveResult::kTimeout) continue;
      if (result != ReceiveResult::kMessage) {
        ADD_FAILURE() << "the service closed the connection waiting for " << what;
        return {};
      }
      seen_.push_back(ToMessage(&received));
      const Message& m = seen_.back();
      if (match(m)) {
        cursor_ = seen_.size();
        return m;
      }
    }
    ADD_FAILURE() << "nothing came: " << what;
    return {};
  }

  Message Reply(int32_t id) {
    return WaitFor([id](const Message& m) { return m.type == "ok" && m.id == id; },
                   "the reply " + std::to_string(id));
  }

  Message Notification(const std::string& type) {
    return WaitFor([type](const Message& m) { return m.type == type; }, type);
  }

  // The first notification of this type at or after index from of seen_,
  // in whatever order it came among the others.
  Message NotificationSince(size_t from, const std::string& type) {
    cursor_ = std::min(from, seen_.size());
    return Notification(type);
  }

  // Sends command and the barrier behind it; true when command was answered.
  bool Answered(int32_t id, const char* command, const values::AgLuaTE* data = nullptr) {
    const size_t from = seen_.size();
    Send(id, command, data);
    Send(id + 1000, "getDeviceInfo");
    Reply(id + 1000);
    for (size_t i = from; i < seen_.size(); ++i) {
      if (seen_[i].id == id && seen_[i].type == "ok") return true;
    }
    return false;
  }

  // Messages of this type received since the given index of seen_.
  int CountSince(size_t from, const std::string& type) const {
    int n = 0;
    for (size_t i = from; i < seen_.size(); ++i) n += seen_[i].type == type;
    return n;
  }

  void ListAndConnect() {
    Send(1, "listDevices");
    ASSERT_EQ(
        Reply(1).data,
        R"({"devices"={1={"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999}}})");
    Send(2, "connectDevice");
    ASSERT_EQ(Reply(2).data, R"({"camera_name"="KELVOR QX90"})");
  }

  struct Image {
    Message added;
    Message complete;
  };

  // The next image: its "objectWasAdded", then its "fileDownloadComplete".
  Image NextImage() {
    Image image;
    image.added = Notification("objectWasAdded");
    image.complete = Notification("fileDownloadComplete");
    EXPECT_EQ(image.added.id, 0);
    EXPECT_EQ(image.complete.id, 0);
    EXPECT_EQ(NumberAt(image.complete, "capture_id"), NumberAt(image.added, "capture_id"));
    EXPECT_EQ(StringAt(image.complete, "file_path"), StringAt(image.added, "file_name"));
    return image;
  }

  // The file is whole, in the temporary folder, and the size announced.
  void ExpectImageFile(const Image& image) {
    const std::string path = StringAt(image.complete, "file_path");
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), imageDir_)) << path;
    EXPECT_EQ(static_cast<double>(fs::file_size(path)), NumberAt(image.added, "file_size"));
  }

  // Waits until a status poll has seen what the test just set: any settings
  // report that comes after the change.
  Message SettingsReportAfterChange() {
    Notification("cameraSettingsChanged");  // may predate the change
    return Notification("cameraSettingsChanged");
  }

  void ExpectShutdown(int32_t id, int expectedExit = 1) {
    Send(id, "shutdown");
    Message done =
        WaitFor([](const Message& m) { return m.type == "shutdownComplete"; }, "shutdownComplete");
    EXPECT_EQ(done.id, id);
    EXPECT_EQ(done.data, "nil");
    int exitCode = -1;
    ASSERT_TRUE(service_->WaitForExit(kExitMs, &exitCode));
    EXPECT_EQ(exitCode, expectedExit);
  }

  std::string dir_;
  std::string imageDir_;
  std::unique_ptr<tether_client::ServiceProcess> service_;
  PluginClient client_;
  std::vector<Message> seen_;
  size_t cursor_ = 0;
};

TEST_F(SystemTest, EveryCommandAnswersAsThePlugInExpects) {
  StartService();
  Send(1, "getDeviceInfo");
  EXPECT_EQ(Reply(1).data, R"({"camera_name"=""})");
  Send(2, "getCaptureInfo");
  EXPECT_EQ(Reply(2).data, R"({"capture_id"=0,"size"=0,"szFileName"=""})");
  Send(3, "getCameraSettings");
  EXPECT_EQ(Reply(3).data, R"({"aperture"=0,"isoSpeed"=0,"shutter"="0/0","whiteBalance"=""})");
  Send(4, "listDevices");
  EXPECT_EQ(
      Reply(4).data,
      R"({"devices"={1={"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999}}})");
  Send(5, "getDeviceInfo");
  EXPECT_EQ(Reply(5).data, R"({"camera_name"="KELVOR QX90"})");
  EXPECT_FALSE(VendorMode(kCamera));
  Send(-6, "connectDevice");
  EXPECT_EQ(Reply(-6).data, R"({"camera_name"="KELVOR QX90"})");
  EXPECT_TRUE(VendorMode(kCamera));

  // Commands that never answer, whatever their data.
  values::AgLuaTETable data;
  data.Set("path", new values::AgLuaTEString("/tmp/x"));
  EXPECT_FALSE(Answered(7, "downloadThumbnail", &data));
  EXPECT_FALSE(Answered(8, "startDownload", &data));

  Message report = Notification("cameraSettingsChanged");
  EXPECT_EQ(report.id, 0);
  EXPECT_EQ(report.data,
            R"({"aperture"=5.6,"isoSpeed"=100,"shutter"="1/125","whiteBalance"="AWB"})");
  Send(9, "getCameraSettings");
  EXPECT_EQ(Reply(9).data, report.data);

  EXPECT_FALSE(Answered(10, "doCapture"));
  Image image = NextImage();
  EXPECT_EQ(NumberAt(image.added, "capture_id"), 1);
  EXPECT_EQ(NumberAt(image.added, "has_sidecar"), 0);
  EXPECT_EQ(NumberAt(image.added, "file_size"), kDefaultImageBytes);
  // The camera's own name; its number goes on across the tests.
  EXPECT_TRUE(std::regex_match(fs::path(StringAt(image.added, "file_name")).filename().string(),
                               std::regex("DSC[0-9]{5}\\.JPG")))
      << StringAt(image.added, "file_name");
  ExpectImageFile(image);
  EXPECT_EQ(ReadFile(StringAt(image.complete, "file_path")).substr(0, 2), "\xFF\xD8");
  Send(11, "getCaptureInfo");
  EXPECT_EQ(Reply(11).data, "{\"capture_id\"=1,\"size\"=262144,\"szFileName\"=\"" +
                                StringAt(image.complete, "file_path") + "\"}");

  EXPECT_FALSE(Answered(12, "disconnectDevice"));
  EXPECT_FALSE(VendorMode(kCamera));
  EXPECT_FALSE(Answered(13, "disconnectDevice"));  // nothing open: nothing to do
  ExpectShutdown(14);
}

TEST_F(SystemTest, SettingsAreReportedEveryTenPollsWithFormattedValues) {
  StartService();
  ListAndConnect();
  Control("set 0 " + std::to_string(simcam::kCondIsoSpeed) + " 3200");
  Control("set 0 " + std::to_string(simcam::kCondShutterNumerator) + " 5");
  Control("set 0 " + std::to_string(simcam::kCondShutterDenominator) + " 4");
  Control("set 0 " + std::to_string(simcam::kCondAperture) + " 220");
  Control("set 0 " + std::to_string(simcam::kCondWhiteBalance) + " 2");
  Message report = SettingsReportAfterChange();
  EXPECT_EQ(report.data,
            R"({"aperture"=22,"isoSpeed"=3200,"shutter"="1.3","whiteBalance"="Shade"})");

  // One report per ten status polls: at the 200 ms poll about every two
  // seconds. Counted in polls the camera received, not in time.
  const int pollsBefore = CountOperations(kCamera, simcam::kOpGetAllCondition);
  Notification("cameraSettingsChanged");
  Notification("cameraSettingsChanged");
  const int polls = CountOperations(kCamera, simcam::kOpGetAllCondition) - pollsBefore;
  EXPECT_GE(polls, 10);
  EXPECT_LE(polls, 30);

  Control("set 0 " + std::to_string(simcam::kCondExposureMode) + " 9");
  EXPECT_EQ(StringAt(SettingsReportAfterChange(), "shutter"), "Bulb");
  Control("set 0 " + std::to_string(simcam::kCondExposureMode) + " 1");
  Control("set 0 " + std::to_string(simcam::kCondShutterNumerator) + " 1");
  Control("set 0 " + std::to_string(simcam::kCondShutterDenominator) + " 8000");
  Control("set 0 " + std::to_string(simcam::kCondWhiteBalance) + " 999");
  EXPECT_EQ(SettingsReportAfterChange().data,
            R"({"aperture"=22,"isoSpeed"=3200,"shutter"="1/8000","whiteBalance"="Auto"})");
  ExpectShutdown(20);
}

TEST_F(SystemTest, SingleContinuousAndBulbReleases) {
  StartService();
  ListAndConnect();
  Send(3, "doCapture");
  Image single = NextImage();
  EXPECT_EQ(NumberAt(single.added, "capture_id"), 1);
  ExpectImageFile(single);

  // Continuous drive: the first doCapture starts the burst, the next ends it.
  Control("set 0 " + std::to_string(simcam::kCondDriveMode) + " 5");
  SettingsReportAfterChange();
  Send(4, "doCapture");
  Image first = NextImage();
  Image second = NextImage();
  EXPECT_EQ(NumberAt(first.added, "capture_id"), 2);
  EXPECT_EQ(NumberAt(second.added, "capture_id"), 3);
  ExpectImageFile(first);
  ExpectImageFile(second);
  Send(5, "doCapture");
  // Once ended, the camera stops shooting. Thirty polls on, the end has been
  // sent and what was shot before it delivered; twenty more bring nothing.
  for (int i = 0; i < 3; ++i) Notification("cameraSettingsChanged");
  EXPECT_EQ(CountOperations(kCamera, simcam::kOpTerminateKelvorCapture), 1);
  const size_t ended = seen_.size();
  Notification("cameraSettingsChanged");
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountSince(ended, "objectWasAdded"), 0);

  // Bulb: open with one doCapture, close with the next; one image.
  Control("set 0 " + std::to_string(simcam::kCondDriveMode) + " 0");
  Control("set 0 " + std::to_string(simcam::kCondExposureMode) + " 9");
  EXPECT_EQ(StringAt(SettingsReportAfterChange(), "shutter"), "Bulb");
  const int terminatesBefore = CountOperations(kCamera, simcam::kOpTerminateKelvorCapture);
  const size_t beforeBulb = seen_.size();
  Send(7, "doCapture");
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountSince(beforeBulb, "objectWasAdded"), 0) << "the shutter is still open";
  Send(8, "doCapture");
  Image bulb = NextImage();
  ExpectImageFile(bulb);
  EXPECT_EQ(CountOperations(kCamera, simcam::kOpTerminateKelvorCapture), terminatesBefore + 1);
  ExpectShutdown(9);
}

TEST_F(SystemTest, RawPlusJpegAnnouncesBothFilesWithASidecar) {
  StartService();
  ListAndConnect();
  Control("set 0 " + std::to_string(simcam::kCondRecordingFormatA) + " 3");
  SettingsReportAfterChange();
  Send(3, "doCapture");
  Image raw = NextImage();
  Image jpeg = NextImage();
  EXPECT_EQ(NumberAt(raw.added, "has_sidecar"), 1);
  EXPECT_EQ(NumberAt(jpeg.added, "has_sidecar"), 1);
  EXPECT_EQ(NumberAt(raw.added, "capture_id"), 1);
  EXPECT_EQ(NumberAt(jpeg.added, "capture_id"), 2);
  ExpectImageFile(raw);
  ExpectImageFile(jpeg);
  EXPECT_EQ(fs::path(StringAt(raw.complete, "file_path")).extension(), ".KRW");
  EXPECT_EQ(fs::path(StringAt(jpeg.complete, "file_path")).extension(), ".JPG");
  ExpectShutdown(4);
}

TEST_F(SystemTest, CaptureIdsCountAcrossReconnects) {
  StartService();
  ListAndConnect();
  Send(3, "doCapture");
  EXPECT_EQ(NumberAt(NextImage().added, "capture_id"), 1);
  EXPECT_FALSE(Answered(4, "disconnectDevice"));
  Send(5, "connectDevice");
  Reply(5);
  Send(6, "doCapture");
  Image again = NextImage();
  EXPECT_EQ(NumberAt(again.added, "capture_id"), 2);
  EXPECT_EQ(NumberAt(again.complete, "capture_id"), 2);
  Send(7, "getCaptureInfo");
  EXPECT_EQ(NumberAt(Reply(7), "capture_id"), 2);
  ExpectShutdown(8);
}

TEST_F(SystemTest, UnplugDuringASessionAndReplug) {
  StartService();
  ListAndConnect();
  Notification("cameraSettingsChanged");
  const size_t before = seen_.size();
  Control("unplug 0");
  Message removed = Notification("deviceRemoved");
  EXPECT_EQ(removed.id, 0);
  EXPECT_EQ(removed.data, R"({"device_id"="KELVOR QX90"})");
  Control("replug 0");
  Message added = Notification("deviceAdded");
  EXPECT_EQ(added.id, 0);
  EXPECT_EQ(added.data, R"({"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999})");
  EXPECT_EQ(CountSince(before, "deviceRemoved"), 1);

  // The plug-in connects again and goes on shooting.
  Send(3, "connectDevice");
  EXPECT_EQ(Reply(3).data, R"({"camera_name"="KELVOR QX90"})");
  Send(4, "doCapture");
  ExpectImageFile(NextImage());
  ExpectShutdown(5);
}

TEST_F(SystemTest, ACameraPluggedInWhileNoSessionIsOpenIsAnnounced) {
  Plug({false, false, false});
  StartService();
  EXPECT_FALSE(Answered(1, "listDevices"));
  Plug({true, false, false});
  Message added = Notification("deviceAdded");
  EXPECT_EQ(added.id, 0);
  EXPECT_EQ(added.data, R"({"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999})");
  Send(2, "connectDevice");
  EXPECT_EQ(Reply(2).data, R"({"camera_name"="KELVOR QX90"})");
  ExpectShutdown(3);
}

// Device changes on the main thread rewrite the camera records while the
// pipe thread reads the camera's name; under ThreadSanitizer a read outside
// the lock is reported into the service's standard error.
TEST_F(SystemTest, TheCameraNameIsReadWholeWhileDevicesChange) {
  StartService();
  ASSERT_TRUE(Answered(1, "listDevices"));  // the first record is the camera's
  int32_t id = 100;
  const size_t from = seen_.size();
  for (int round = 0; round < 10; ++round) {
    const int32_t first = id;
    for (bool second : {true, false}) {
      Plug({true, second, false});
      for (int i = 0; i < 5; ++i) Send(id++, "getDeviceInfo");
    }
    for (int32_t reply = first; reply < id; ++reply) {
      EXPECT_EQ(Reply(reply).data, R"({"camera_name"="KELVOR QX90"})");
    }
  }
  // Back to one camera, a change's enumeration on the main thread announces
  // it: the records were rewritten there meanwhile.
  EXPECT_EQ(NotificationSince(from, "deviceAdded").data,
            R"({"device_id"="KELVOR QX90","name"="KELVOR QX90","serialNumber"=999})");
  ExpectShutdown(id);
}

TEST_F(SystemTest, MassStorageWarningOnListingDoesNotHang) {
  struct Case {
    bool cameraPlugged;
    bool answered;
  } cases[] = {{true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cameraPlugged ? "with the camera in PTP mode too" : "only in mass storage");
    Plug({c.cameraPlugged, false, true});
    seen_.clear();
    cursor_ = 0;
    StartService();
    EXPECT_EQ(Answered(1, "listDevices"), c.answered);
    EXPECT_NE(service_->Stderr().find(kCaption + ": " + kMassStorageWarning), std::string::npos)
        << service_->Stderr();
    ExpectShutdown(2);
    client_.Close();
  }
}

TEST_F(SystemTest, TwoCamerasAreNotListed) {
  Plug({true, true, false});
  StartService();
  EXPECT_FALSE(Answered(1, "listDevices"));
  ExpectShutdown(2);
}

TEST_F(SystemTest, OldFirmwareIsWarnedAboutAndConnectGetsNoReply) {
  Control("firmware 0 1.10");
  StartService();
  Send(1, "listDevices");
  Reply(1);
  EXPECT_FALSE(Answered(2, "connectDevice"));
  EXPECT_NE(service_->Stderr().find(kCaption + ": " + kFirmwareWarning), std::string::npos)
      << service_->Stderr();
  EXPECT_FALSE(VendorMode(kCamera));
  ExpectShutdown(3);
}

TEST_F(SystemTest, HostileFileNamesStayInTheTemporaryFolder) {
  const std::string names[] = {
      "../../escaped.JPG",
      "/etc/tk_absolute.JPG",
      "a/b\\c:d*e?f\"g<h>i|j.JPG",
      "CON.JPG",
      std::string("ctl\x01\x1f\x7f.JPG"),
      "..",
      std::string(300, 'L') + ".JPG",
      "trailing dots. . .",
  };
  StartService();
  ListAndConnect();
  for (const std::string& name : names) {
    SCOPED_TRACE(Hex(name));
    Control("name 0 " + Hex(name));
    Send(3, "doCapture");
    Image image = NextImage();
    ExpectImageFile(image);
  }
  EXPECT_FALSE(fs::exists(fs::path(imageDir_).parent_path().parent_path() / "escaped.JPG"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "escaped.JPG"));
  EXPECT_FALSE(fs::exists("/etc/tk_absolute.JPG"));
  ExpectShutdown(4);
}

// --- a temporary folder shared with other users ---

// Who plants what in a shared temporary folder before the service runs.
struct SharedFolderCase {
  const char* name;
  // Planted in TMPDIR under the camera's next name (owned by another user
  // when run as root): none, "symlink", "folder" or "file".
  const char* atImageName;
  // Planted at the private folder's name: none, "symlink", "open" (a folder
  // open to all) or "foreign" (another user's folder, root only).
  const char* atPrivateName;
  bool removedMidRun;  // the private folder is removed after the first image
};

std::ostream& operator<<(std::ostream& out, const SharedFolderCase& c) { return out << c.name; }

class SharedFolderTest : public SystemTest, public ::testing::WithParamInterface<SharedFolderCase> {
 protected:
  static constexpr uid_t kOtherUser = 1501;

  // Something at path owned by the other user (as root; else the test's own).
  static void Plant(const std::string& kind, const std::string& path, const std::string& target) {
    if (kind == "symlink") {
      ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    } else if (kind == "file") {
      std::ofstream(path) << "planted";
    } else {
      ASSERT_TRUE(fs::create_directory(path));
      fs::permissions(path, kind == "open" ? fs::perms::all : fs::perms::owner_all);
    }
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
  }
};

TEST_P(SharedFolderTest, ImagesGoToAPrivateFolderAndNothingPlantedIsTouched) {
  const SharedFolderCase& c = GetParam();
  if (std::string(c.atPrivateName) == "foreign" && geteuid() != 0) {
    GTEST_SKIP() << "another user's folder needs root";
  }
  const std::string shared = dir_ + "/shared";
  ASSERT_TRUE(fs::create_directory(shared));
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
  setenv("TMPDIR", shared.c_str(), 1);
  const std::string privateName = shared + "/tether_kelvor-images-" + std::to_string(geteuid());
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  if (c.atImageName[0] != '\0') Plant(c.atImageName, shared + "/PLANTED.JPG", elsewhere + "/x");
  if (c.atPrivateName[0] != '\0') Plant(c.atPrivateName, privateName, elsewhere);

  StartService();
  ListAndConnect();
  std::vector<std::string> folders;
  for (int shot = 0; shot < 2; ++shot) {
    SCOPED_TRACE(shot);
    if (shot == 1 && c.removedMidRun) fs::remove_all(folders[0]);
    Control("name 0 " + Hex("PLANTED.JPG"));
    Send(3 + shot, "doCapture");
    Image image = NextImage();
    const std::string path = StringAt(image.complete, "file_path");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(static_cast<double>(fs::file_size(path)), NumberAt(image.added, "file_size"));
    // The folder's own path, then the double separator before the name.
    const size_t cut = path.rfind("//");
    ASSERT_NE(cut, std::string::npos) << path;
    EXPECT_EQ(path.substr(cut + 2), shot == 0 || c.removedMidRun ? "PLANTED.JPG" : "PLANTED-1.JPG");
    folders.push_back(path.substr(0, cut));
    struct stat st {};
    ASSERT_EQ(lstat(folders.back().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  const bool squatted = c.atPrivateName[0] != '\0';
  for (const std::string& folder : folders) {
    if (squatted) {
      EXPECT_EQ(folder.rfind(privateName + "-", 0), 0u) << folder;
    } else {
      EXPECT_EQ(folder, privateName);
    }
  }
  // A made-up folder that was removed is replaced by a fresh one.
  EXPECT_EQ(folders[0] == folders[1], !(squatted && c.removedMidRun));
  EXPECT_EQ(Count(service_->Stderr(), " instead\n"), squatted ? 1u : 0u) << service_->Stderr();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  if (std::string(c.atImageName) == "file") {
    EXPECT_EQ(ReadFile(shared + "/PLANTED.JPG"), "planted");
  }
  ExpectShutdown(9);
}

const SharedFolderCase kSharedFolderCases[] = {
    {"Clean", "", "", false},
    {"SymlinkUnderTheImageName", "symlink", "", false},
    {"FolderUnderTheImageName", "folder", "", false},
    {"FileUnderTheImageName", "file", "", false},
    {"PrivateNameIsASymlink", "", "symlink", false},
    {"PrivateNameOpenToAll", "", "open", false},
    {"PrivateNameOfAnotherUser", "", "foreign", false},
    {"PrivateFolderRemovedMidRun", "", "", true},
    {"MadeUpFolderRemovedMidRun", "", "open", true},
};

INSTANTIATE_TEST_SUITE_P(Planted, SharedFolderTest, ::testing::ValuesIn(kSharedFolderCases),
                         [](const ::testing::TestParamInfo<SharedFolderCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SystemTest, ImageModesFollowTheUmask) {
  const mode_t saved = umask(022);
  for (mode_t mask : {022, 077, 002}) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
    umask(mask);
    StartService();  // inherits the umask
    umask(022);
    seen_.clear();
    cursor_ = 0;
    ListAndConnect();
    Send(3, "doCapture");
    const std::string path = StringAt(NextImage().complete, "file_path");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    ExpectShutdown(4);
    client_.Close();
  }
  umask(saved);
}

TEST_F(SystemTest, TwoImagesOfOneNameBothArrive) {
  // A folder under the next free name is passed over as a file would be.
  ASSERT_TRUE(fs::create_directory(imageDir_ + "/TWIN-1.JPG"));
  StartService();
  ListAndConnect();
  std::vector<std::string> paths;
  for (uint32_t bytes : {100000u, 120000u}) {
    Control("name 0 " + Hex("TWIN.JPG"));
    Control("imagebytes 0 " + std::to_string(bytes));
    Send(3, "doCapture");
    Image image = NextImage();
    ExpectImageFile(image);
    paths.push_back(StringAt(image.complete, "file_path"));
    EXPECT_EQ(fs::file_size(paths.back()), bytes);
  }
  EXPECT_EQ(fs::path(paths[0]).filename(), "TWIN.JPG");
  EXPECT_EQ(fs::path(paths[1]).filename(), "TWIN-2.JPG");
  EXPECT_EQ(fs::file_size(paths[0]), 100000u);
  ExpectShutdown(4);
}

TEST_F(SystemTest, ANameTakenAfterTheAnnouncementIsCorrectedByFileDownloadComplete) {
  // No folder yet, so the image cannot land before its name is taken.
  const std::string later = dir_ + "/later";
  setenv("TMPDIR", later.c_str(), 1);
  StartService();
  ListAndConnect();
  Control("name 0 " + Hex("RACE.JPG"));
  Send(3, "doCapture");
  Message added = Notification("objectWasAdded");
  EXPECT_EQ(StringAt(added, "file_name"), later + "//RACE.JPG");
  const std::string staging = dir_ + "/staging";
  ASSERT_TRUE(fs::create_directory(staging));
  std::ofstream(staging + "/RACE.JPG") << "not the camera's";
  fs::rename(staging, later);

  Message complete = Notification("fileDownloadComplete");
  const std::string path = StringAt(complete, "file_path");
  EXPECT_EQ(path, later + "//RACE-1.JPG");
  EXPECT_EQ(NumberAt(complete, "capture_id"), NumberAt(added, "capture_id"));
  EXPECT_EQ(fs::file_size(path), kDefaultImageBytes);
  EXPECT_EQ(ReadFile(later + "/RACE.JPG"), "not the camera's");
  Send(4, "getCaptureInfo");
  EXPECT_EQ(Reply(4).data, "{\"capture_id\"=1,\"size\"=262144,\"szFileName\"=\"" + path + "\"}");
  ExpectShutdown(5);
}

TEST_F(SystemTest, AnImageThatCannotBeWrittenIsAnnouncedOnceAndLandsWhenTheFolderIsBack) {
  const std::string missing = dir_ + "/not-yet-a-folder";
  setenv("TMPDIR", missing.c_str(), 1);
  StartService();
  ListAndConnect();
  const int acknowledged = CountOperations(kCamera, simcam::kOpReceivedKelvorCreatedObject);
  Send(3, "doCapture");
  Message added = Notification("objectWasAdded");
  EXPECT_EQ(NumberAt(added, "capture_id"), 1);
  const size_t after = seen_.size();
  Notification("cameraSettingsChanged");
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountSince(after, "fileDownloadComplete"), 0);
  EXPECT_EQ(CountOperations(kCamera, simcam::kOpReceivedKelvorCreatedObject), acknowledged);
  Send(4, "getCaptureInfo");
  EXPECT_EQ(Reply(4).data, "{\"capture_id\"=1,\"size\"=262144,\"szFileName\"=\"" +
                               StringAt(added, "file_name") + "\"}");
  EXPECT_NE(service_->Stderr().find("writing the file of object"), std::string::npos);

  // The folder comes back: the same session delivers the image, announced once.
  ASSERT_TRUE(fs::create_directory(missing));
  Message complete = Notification("fileDownloadComplete");
  EXPECT_EQ(StringAt(complete, "file_path"), StringAt(added, "file_name"));
  EXPECT_EQ(fs::file_size(StringAt(complete, "file_path")), kDefaultImageBytes);
  EXPECT_EQ(CountSince(0, "objectWasAdded"), 1);
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountOperations(kCamera, simcam::kOpReceivedKelvorCreatedObject), acknowledged + 1);
  ExpectShutdown(5);
}

TEST_F(SystemTest, AnImageThatDoesNotFitOnTheDiskLandsOnceThereIsRoom) {
  // A file-size limit stands in for a full disk: the service inherits it
  // (with SIGXFSZ ignored, a write past it fails with EFBIG), and it is
  // lifted on the running service later.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StartService();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

  ListAndConnect();
  Send(3, "doCapture");
  Message added = Notification("objectWasAdded");
  const size_t after = seen_.size();
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountSince(after, "fileDownloadComplete"), 0);
  EXPECT_NE(service_->Stderr().find("writing the file of object"), std::string::npos);

  ASSERT_EQ(prlimit(service_->pid(), RLIMIT_FSIZE, &saved, nullptr), 0);
  Message complete = Notification("fileDownloadComplete");
  ExpectImageFile(Image{added, complete});
  EXPECT_EQ(CountSince(0, "objectWasAdded"), 1);
  // No half-written file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(imageDir_), fs::directory_iterator()), 1);
  ExpectShutdown(4);
}

TEST_F(SystemTest, AnImageLeftOnTheCameraByAnEndedServiceLandsInTheNextSession) {
  setenv("TMPDIR", (dir_ + "/no-such-folder").c_str(), 1);
  StartService();
  ListAndConnect();
  Send(3, "doCapture");
  Notification("objectWasAdded");
  ExpectShutdown(4);

  // The camera still holds the image: the next session, with a folder to
  // write to, delivers it.
  client_.Close();
  seen_.clear();
  cursor_ = 0;
  setenv("TMPDIR", imageDir_.c_str(), 1);
  StartService();
  ListAndConnect();
  ExpectImageFile(NextImage());
  ExpectShutdown(6);
}

// --- faults: every reported image lands once, whatever the camera does ---

struct FaultCase {
  const char* name;
  const char* control;  // runner command that arms the fault, "" for none
  enum class When { kBeforeCapture, kAfterAnnouncement, kDuringConnect } when;
  bool lost;    // the session is lost (one "deviceRemoved") and the camera comes back
  bool unplug;  // the test pulls the cable and puts it back
  // The camera never gives the image: it is given up, and said so; without
  // its information it was never announced.
  enum class Skip { kNo, kAnnounced, kUnannounced } skip = Skip::kNo;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

class FaultTest : public SystemTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // The camera's image, whole, in the temporary folder; the size recorded
  // is the file's, whatever ObjectInfo said.
  void ExpectWholeImage(const Image& image, uint64_t bytes, int32_t infoId) {
    const std::string path = StringAt(image.complete, "file_path");
    EXPECT_EQ(path, StringAt(image.added, "file_name"));
    ASSERT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), imageDir_)) << path;
    EXPECT_EQ(fs::file_size(path), bytes);
    EXPECT_EQ(ReadFile(path).substr(0, 2), "\xFF\xD8");
    Send(infoId, "getCaptureInfo");
    Message info = Reply(infoId);
    EXPECT_EQ(NumberAt(info, "capture_id"), NumberAt(image.added, "capture_id"));
    EXPECT_EQ(NumberAt(info, "size"), static_cast<double>(bytes)) << info.data;
  }

  bool StderrShows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kEventBound;
    while (service_->Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  std::vector<std::string> PartialFiles() const {
    std::vector<std::string> partial;
    for (const auto& entry : fs::directory_iterator(imageDir_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".tk-partial", 0) == 0) partial.push_back(name);
    }
    return partial;
  }
};

TEST_P(FaultTest, EveryImageArrivesWholeAndOnce) {
  const FaultCase& c = GetParam();
  using When = FaultCase::When;
  // A larger image keeps a download under way while the cable is pulled.
  const uint64_t bytes = c.unplug ? 24 * 1024 * 1024 : kDefaultImageBytes;
  if (c.unplug) Control("imagebytes 0 " + std::to_string(bytes));
  StartService();
  const size_t start = seen_.size();
  if (c.when == When::kDuringConnect) {
    // The vendor-mode switch hangs, so the cable is pulled mid-connect.
    Control("fail 0 0x9001 silent");
    Send(1, "listDevices");
    Reply(1);
    Send(2, "connectDevice");
    Control("unplug 0");
    Control("replug 0");
    NotificationSince(start, "deviceAdded");
    Control("fail 0 0x9001 none");
    Send(3, "connectDevice");
    EXPECT_EQ(Reply(3).data, R"({"camera_name"="KELVOR QX90"})");
  } else {
    ListAndConnect();
  }
  if (c.when == When::kBeforeCapture) Control(c.control);
  const size_t shot = seen_.size();
  Send(10, "doCapture");
  const bool skipped = c.skip != FaultCase::Skip::kNo;
  const bool announced = c.skip != FaultCase::Skip::kUnannounced;
  Message added;
  if (announced) added = NotificationSince(shot, "objectWasAdded");
  if (c.when == When::kAfterAnnouncement && c.control[0] != '\0') Control(c.control);
  if (c.unplug) {
    Control("unplug 0");
    NotificationSince(shot, "deviceRemoved");
    Control("replug 0");
  }
  if (c.lost || c.unplug) {
    NotificationSince(shot, "deviceAdded");
    Send(11, "connectDevice");
    EXPECT_EQ(Reply(11).data, R"({"camera_name"="KELVOR QX90"})");
  }
  if (!skipped) {
    ExpectWholeImage(Image{added, NotificationSince(shot, "fileDownloadComplete")}, bytes, 20);
    cursor_ = seen_.size();
  } else if (!announced) {
    // A release asked for while one is pending is the same release.
    EXPECT_TRUE(StderrShows("skipped the image of object")) << service_->Stderr();
  }

  // The next shot comes through too (behind a skipped one, once it is given
  // up), and the camera holds nothing back.
  Send(12, "doCapture");
  Image next = NextImage();
  EXPECT_NE(StringAt(next.added, "file_name"), StringAt(added, "file_name"));
  ExpectWholeImage(next, bytes, 21);
  Send(13, "getDeviceInfo");
  EXPECT_EQ(Reply(13).data, R"({"camera_name"="KELVOR QX90"})");
  EXPECT_EQ(CountSince(shot, "objectWasAdded"), announced ? 2 : 1);
  EXPECT_EQ(CountSince(shot, "fileDownloadComplete"), skipped ? 1 : 2);
  EXPECT_EQ(CountSince(start, "deviceRemoved"), c.lost || c.unplug ? 1 : 0);
  ExpectShutdown(14);
  EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
  EXPECT_FALSE(VendorMode(kCamera));
  EXPECT_EQ(PartialFiles(), std::vector<std::string>{});
  // One line when the image first fails, one when it is given up; none per attempt.
  const std::string errors = service_->Stderr();
  EXPECT_EQ(Count(errors, "skipped the image of object"), skipped ? 1u : 0u) << errors;
  EXPECT_LE(Count(errors, "trying again"), 1u) << errors;
}

using When = FaultCase::When;
const FaultCase kFaultCases[] = {
    {"InfoError", "fail 0 0x1008 ptperror", When::kBeforeCapture, false, false},
    {"InfoBusy", "fail 0 0x1008 busy", When::kBeforeCapture, false, false},
    {"InfoTransferError", "fail 0 0x1008 fail", When::kBeforeCapture, false, false},
    {"InfoStall", "fail 0 0x1008 stall", When::kBeforeCapture, false, false},
    {"InfoSilent", "fail 0 0x1008 silent", When::kBeforeCapture, false, false},
    {"InfoShortData", "fail 0 0x1008 short", When::kBeforeCapture, false, false},
    {"InfoLyingLength", "fail 0 0x1008 lying", When::kBeforeCapture, false, false},
    {"ObjectError", "fail 0 0x1009 ptperror", When::kBeforeCapture, false, false},
    {"ObjectBusy", "fail 0 0x1009 busy", When::kBeforeCapture, false, false},
    {"ObjectTransferError", "fail 0 0x1009 fail", When::kBeforeCapture, false, false},
    {"ObjectStall", "fail 0 0x1009 stall", When::kBeforeCapture, false, false},
    {"ObjectSilent", "fail 0 0x1009 silent", When::kBeforeCapture, false, false},
    {"ObjectShortData", "fail 0 0x1009 short", When::kBeforeCapture, false, false},
    {"ObjectLyingLength", "fail 0 0x1009 lying", When::kBeforeCapture, false, false},
    {"ObjectHang", "fail 0 0x1009 hang", When::kBeforeCapture, true, false},
    {"ObjectEndless", "fail 0 0x1009 endless", When::kBeforeCapture, true, false},
    {"AcknowledgmentRefused", "fail 0 0x9003 ptperror", When::kBeforeCapture, false, false},
    {"AcknowledgmentBusy", "fail 0 0x9003 busy", When::kBeforeCapture, false, false},
    {"AcknowledgmentLost", "fail 0 0x9003 fail", When::kBeforeCapture, false, false},
    {"PollError", "fail 0 0x900F fail", When::kAfterAnnouncement, false, false},
    {"PollStall", "fail 0 0x900F stall", When::kAfterAnnouncement, false, false},
    {"PollSilent", "fail 0 0x900F silent", When::kAfterAnnouncement, false, false},
    {"PollBusy", "fail 0 0x900F busy", When::kAfterAnnouncement, false, false},
    {"PollShortData", "fail 0 0x900F short", When::kAfterAnnouncement, false, false},
    {"PollLyingLength", "fail 0 0x900F lying", When::kAfterAnnouncement, false, false},
    {"PollHang", "fail 0 0x900F hang", When::kAfterAnnouncement, true, false},
    {"PollEndless", "fail 0 0x900F endless", When::kAfterAnnouncement, true, false},
    {"PollHangUntilPortReset", "fail 0 0x900F deephang", When::kAfterAnnouncement, true, false},
    {"RestartWhileAttached", "restart 0", When::kAfterAnnouncement, true, false},
    {"UnplugDuringDownload", "", When::kAfterAnnouncement, false, true},
    {"UnplugDuringConnect", "", When::kDuringConnect, false, false},
    // ObjectInfo misreports the size, the data phase is whole.
    {"SizeShortEveryTime", "sizelie 0 -100", When::kBeforeCapture, false, false},
    {"SizeLongEveryTime", "sizelie 0 100", When::kBeforeCapture, false, false},
    {"SizeZeroEveryTime", "sizelie 0 zero", When::kBeforeCapture, false, false},
    {"SizeHalfEveryTime", "sizelie 0 -131072", When::kBeforeCapture, false, false},
    {"SizeShortOnce", "sizelie 0 -100 once", When::kBeforeCapture, false, false},
    {"SizeZeroOnce", "sizelie 0 zero once", When::kBeforeCapture, false, false},
    // The camera keeps failing one object: it is given up.
    {"ObjectGone", "failobject 0 0x1009 gone", When::kBeforeCapture, false, false,
     FaultCase::Skip::kAnnounced},
    {"ObjectInfoGone", "failobject 0 0x1008 gone", When::kBeforeCapture, false, false,
     FaultCase::Skip::kUnannounced},
    // Switched off and on mid-download, the camera forgets the image, and
    // its next one may come under the same handle.
    {"PowerCycleDuringDownload", "powercycle 0", When::kAfterAnnouncement, false, true,
     FaultCase::Skip::kAnnounced},
};

INSTANTIATE_TEST_SUITE_P(Camera, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// The camera's operations of this code on this handle so far.
int CountOperationsOn(size_t device, uint16_t code, uint32_t handle) {
  char needle[48];
  std::snprintf(needle, sizeof needle, "op 0x%04X params 0x%X ", code, handle);
  return static_cast<int>(Count(Control("log " + std::to_string(device)), needle));
}

// The handle of the camera's latest operation of this code.
uint32_t LatestHandle(size_t device, uint16_t code) {
  char needle[32];
  std::snprintf(needle, sizeof needle, "op 0x%04X params 0x", code);
  const std::string log = Control("log " + std::to_string(device));
  const size_t at = log.rfind(needle);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::strtoul(log.c_str() + at + std::strlen(needle), nullptr, 16));
}

// Waits until the camera holds no shot back.
bool CameraHoldsNothing(size_t device) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Control("status " + std::to_string(device)).find("unacknowledged=0") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Switched off and on, the camera numbers its objects from the first handle
// again: the new images under handles already acknowledged are new images.
TEST_F(SystemTest, ImagesUnderHandlesReusedAfterAPowerCycleAreDelivered) {
  Control("powercycle 0");  // numbering from the first handle in this test too
  StartService();
  ListAndConnect();
  Send(3, "doCapture");
  Image before = NextImage();
  const uint32_t firstHandle = LatestHandle(kCamera, simcam::kOpGetObject);
  Send(4, "doCapture");
  Image before2 = NextImage();
  ASSERT_TRUE(CameraHoldsNothing(kCamera));
  const int fetched = CountOperationsOn(kCamera, simcam::kOpGetObject, firstHandle);

  const size_t restart = seen_.size();
  Control("unplug 0");
  NotificationSince(restart, "deviceRemoved");
  Control("powercycle 0");
  Control("replug 0");
  NotificationSince(restart, "deviceAdded");
  Send(5, "connectDevice");
  EXPECT_EQ(Reply(5).data, R"({"camera_name"="KELVOR QX90"})");
  for (int32_t id : {6, 7}) {
    Send(id, "doCapture");
    Image after = NextImage();
    ExpectImageFile(after);
    EXPECT_NE(StringAt(after.added, "file_name"), StringAt(before.added, "file_name"));
    EXPECT_NE(StringAt(after.added, "file_name"), StringAt(before2.added, "file_name"));
  }
  EXPECT_EQ(CountOperationsOn(kCamera, simcam::kOpGetObject, firstHandle), fetched + 1);
  EXPECT_EQ(LatestHandle(kCamera, simcam::kOpGetObject), firstHandle + 1);
  EXPECT_EQ(CountSince(0, "objectWasAdded"), 4);
  ExpectImageFile(before);
  ExpectImageFile(before2);
  ExpectShutdown(8);
  EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
}

// An acknowledgment the camera answered but did not act on: the image is
// shown again, and the next session acknowledges it again without
// delivering it twice; the shot behind it comes next.
TEST_F(SystemTest, AnImageShownAgainInALaterSessionIsAcknowledgedNotDeliveredTwice) {
  StartService();
  ListAndConnect();
  Control("fail 0 0x9003 ignored");
  Send(3, "doCapture");
  Image first = NextImage();
  ExpectImageFile(first);
  Send(4, "doCapture");
  Notification("cameraSettingsChanged");
  Notification("cameraSettingsChanged");
  EXPECT_EQ(CountSince(0, "objectWasAdded"), 1) << "the camera still shows the first";
  const uint32_t firstHandle = LatestHandle(kCamera, simcam::kOpGetObject);
  const int acknowledged =
      CountOperationsOn(kCamera, simcam::kOpReceivedKelvorCreatedObject, firstHandle);
  const int fetched = CountOperationsOn(kCamera, simcam::kOpGetObject, firstHandle);

  const size_t replug = seen_.size();
  Control("unplug 0");
  NotificationSince(replug, "deviceRemoved");
  Control("replug 0");
  NotificationSince(replug, "deviceAdded");
  Send(5, "connectDevice");
  Reply(5);
  Image second = NextImage();
  ExpectImageFile(second);
  EXPECT_EQ(NumberAt(second.added, "capture_id"), 2);
  EXPECT_NE(StringAt(second.added, "file_name"), StringAt(first.added, "file_name"));
  EXPECT_EQ(CountSince(0, "objectWasAdded"), 2);
  EXPECT_EQ(CountOperationsOn(kCamera, simcam::kOpReceivedKelvorCreatedObject, firstHandle),
            acknowledged + 1);
  EXPECT_EQ(CountOperationsOn(kCamera, simcam::kOpGetObject, firstHandle), fetched);
  ExpectShutdown(6);
  EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
}

TEST_F(SystemTest, ShutdownDuringASessionLeavesVendorMode) {
  StartService();
  ListAndConnect();
  ASSERT_TRUE(VendorMode(kCamera));
  ExpectShutdown(3);
  EXPECT_FALSE(VendorMode(kCamera));
}

// The service ends while an image is being downloaded: the image is either
// finished and announced before the end, and acknowledged only then, or
// abandoned unacknowledged, so the camera offers it to the next session. In
// both the camera leaves vendor mode and no partial file stays.
TEST_F(SystemTest, AnImageBeingDownloadedAtTheEndIsDeliveredOrLeftOnTheCamera) {
  enum class End { kShutdown, kTerminationSignal, kHostGone };
  const struct Case {
    const char* name;
    End end;
  } cases[] = {
      {"shutdown", End::kShutdown},
      {"SIGTERM", End::kTerminationSignal},
      {"both pipes closed", End::kHostGone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.clear();
    cursor_ = 0;
    Control("imagebytes 0 " + std::to_string(48 * 1024 * 1024));
    StartService();
    ListAndConnect();
    const int offs = VendorModeOffs(kCamera);
    Send(3, "doCapture");
    Message added = Notification("objectWasAdded");
    switch (c.end) {
      case End::kShutdown:
        Send(4, "shutdown");
        break;
      case End::kTerminationSignal:
        service_->Signal(SIGTERM);
        break;
      case End::kHostGone:
        client_.Close();
        break;
    }
    if (c.end != End::kHostGone) {
      ASSERT_TRUE(ReceiveUntilClosed());
    }
    int exitCode = -1;
    ASSERT_TRUE(service_->WaitForExit(kExitMs, &exitCode));
    EXPECT_EQ(exitCode, c.end == End::kTerminationSignal ? 0 : 1);
    if (c.end == End::kShutdown) {
      // The completion comes last, an image's announcement only ahead of it.
      ASSERT_FALSE(seen_.empty());
      EXPECT_EQ(seen_.back().type, "shutdownComplete");
    }
    const bool delivered = CountSince(0, "fileDownloadComplete") == 1;
    EXPECT_EQ(CameraHoldsAnImage(kCamera), !delivered);
    if (delivered) {
      ExpectImageFile(Image{added, Notification("fileDownloadComplete")});
    }
    EXPECT_FALSE(VendorMode(kCamera));
    EXPECT_EQ(VendorModeOffs(kCamera), offs + 1);
    EXPECT_EQ(PartialFiles(imageDir_), std::vector<std::string>{});
    client_.Close();

    // An image left on the camera lands in the next session.
    Control("imagebytes 0 " + std::to_string(kDefaultImageBytes));
    if (!delivered) {
      seen_.clear();
      cursor_ = 0;
      StartService();
      ListAndConnect();
      ExpectImageFile(NextImage());
      ExpectShutdown(9);
      client_.Close();
    }
    EXPECT_FALSE(CameraHoldsAnImage(kCamera));
  }
}

// A partial file that no running service holds was left by one that died
// and is removed at start; one that a live process holds stays.
TEST_F(SystemTest, PartialFilesOfDeadServicesAreRemovedAtStart) {
  const std::string stale = imageDir_ + "/.tk-partial-dead01";
  const std::string held = imageDir_ + "/.tk-partial-live01";
  std::ofstream(stale) << "part of an image";
  std::ofstream(held) << "part of another image";
  const int holder = open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  StartService();
  Send(1, "getDeviceInfo");
  Reply(1);
  EXPECT_EQ(PartialFiles(imageDir_), std::vector<std::string>{".tk-partial-live01"});
  ExpectShutdown(2);
  close(holder);
}

TEST_F(SystemTest, TerminationSignalDuringASessionLeavesVendorMode) {
  StartService();
  ListAndConnect();
  ASSERT_TRUE(VendorMode(kCamera));
  service_->Signal(SIGTERM);
  int exitCode = -1;
  ASSERT_TRUE(service_->WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(VendorMode(kCamera));
}

TEST_F(SystemTest, RunningOutOfMemoryDuringASessionLeavesVendorMode) {
#ifdef TK_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator reports a failed allocation itself";
#endif
  setenv("MALLOC_ARENA_MAX", "1", 1);
  StartService();
  unsetenv("MALLOC_ARENA_MAX");
  ListAndConnect();
  ASSERT_TRUE(VendorMode(kCamera));
  ASSERT_TRUE(test_support::HoldToItsAddressSpace(service_->pid()));
  // Decoding a long text needs a block of its own. Another thread's
  // allocation may fail first and end the service before it is sent.
  const values::AgLuaTEString text(std::string(1 << 20, 'x'));
  client_.SendRequest(4, "getDeviceInfo", &text);
  int exitCode = -1;
  ASSERT_TRUE(service_->WaitForExit(kExitMs, &exitCode));
  EXPECT_EQ(exitCode, 1) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("out of memory"), std::string::npos) << service_->Stderr();
  EXPECT_FALSE(VendorMode(kCamera)) << service_->Stderr();
}

// --- tetherctl, as a person runs it ---

TEST_F(SystemTest, TetherctlRunsTheMainJob) {
  ProgramResult r =
      RunProgram({TK_TETHERCTL_BINARY, "--service", TK_SERVICE_BINARY, "list", "connect",
                  "settings", "capture", "3", "capture-info", "disconnect", "shutdown"},
                 dir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  ASSERT_EQ(out.size(), 9u) << r.out;
  EXPECT_EQ(out[0], "camera: KELVOR QX90 (device id KELVOR QX90, serial 999)");
  EXPECT_EQ(out[1], "connected: KELVOR QX90");
  EXPECT_EQ(out[2], "ISO 100, 1/125 s, f/5.6, white balance AWB");
  for (int i = 0; i < 3; ++i) {
    const std::string path = out[3 + i].substr(0, out[3 + i].find("  "));
    EXPECT_TRUE(fs::equivalent(fs::path(path).parent_path(), imageDir_)) << out[3 + i];
    EXPECT_EQ(out[3 + i].substr(path.size()), "  262144 bytes");
    EXPECT_EQ(fs::file_size(path), kDefaultImageBytes);
  }
  EXPECT_EQ(out[6].rfind("capture 3, 262144 bytes, ", 0), 0u) << out[6];
  EXPECT_EQ(out[7], "disconnected");
  EXPECT_EQ(out[8], "service shut down");
  EXPECT_FALSE(VendorMode(kCamera));
}

// An image the service gives up is named when the next one is announced,
// and counts among the frames, so a run with a frame count still ends; the
// exit status says that not every frame was saved.
TEST_F(SystemTest, TetherctlSaysWhichImageWasSkipped) {
  Control("failobject 0 0x1009 gone");
  const std::string out = dir_ + "/out";
  ProgramResult r = RunProgram({TK_TETHERCTL_BINARY, "--service", TK_SERVICE_BINARY, "tether",
                                "--output-dir", out, "--frames", "2", "--interval", "1"},
                               dir_);
  ASSERT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(Count(r.out, "skipped " + imageDir_ + "/"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, ": the camera did not deliver it"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "saved "), 1u) << r.out;
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  EXPECT_NE(r.err.find("skipped the image of object"), std::string::npos) << r.err;
  EXPECT_FALSE(VendorMode(kCamera));
}

TEST_F(SystemTest, TetherctlEndsTheSessionItOpened) {
  ProgramResult r =
      RunProgram({TK_TETHERCTL_BINARY, "--service", TK_SERVICE_BINARY, "list", "connect"}, dir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(VendorMode(kCamera));
}

TEST_F(SystemTest, TetherctlSaysWhatIsMissing) {
  Plug({false, false, false});
  ProgramResult noCamera =
      RunProgram({TK_TETHERCTL_BINARY, "--service", TK_SERVICE_BINARY, "list"}, dir_);
  EXPECT_EQ(noCamera.exitCode, 3);
  EXPECT_NE(noCamera.err.find("no supported camera found"), std::string::npos) << noCamera.err;

  ProgramResult noService = RunProgram({TK_TETHERCTL_BINARY, "--no-start", "info"}, dir_);
  EXPECT_EQ(noService.exitCode, 2);
  EXPECT_NE(noService.err.find("no tether service is serving"), std::string::npos) << noService.err;

  ProgramResult badBinary =
      RunProgram({TK_TETHERCTL_BINARY, "--service", dir_ + "/missing", "info"}, dir_);
  EXPECT_EQ(badBinary.exitCode, 2);
  EXPECT_NE(badBinary.err.find("cannot be run"), std::string::npos) << badBinary.err;

  Plug({false, false, true});
  ProgramResult massStorage =
      RunProgram({TK_TETHERCTL_BINARY, "--service", TK_SERVICE_BINARY, "list"}, dir_);
  EXPECT_EQ(massStorage.exitCode, 3);
  EXPECT_NE(massStorage.err.find(kMassStorageWarning), std::string::npos) << massStorage.err;
}

TEST_F(SystemTest, TetherctlWatchPrintsNotificationsAsJson) {
  ProgramResult r = RunProgram({TK_TETHERCTL_BINARY, "--json", "--service", TK_SERVICE_BINARY,
                                "list", "connect", "capture", "watch", "5", "shutdown"},
                               dir_);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("{\"type\":\"camera\",\"device_id\":\"KELVOR QX90\",\"name\":\"KELVOR "
                       "QX90\",\"serial_number\":999}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"type\":\"image\",\"capture_id\":1,\"file_path\":"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("{\"type\":\"notification\",\"notification\":\"cameraSettingsChanged\","
                       "\"aperture\":5.6,\"iso_speed\":100,\"shutter\":\"1/125\","
                       "\"white_balance\":\"AWB\"}"),
            std::string::npos)
      << r.out;
}

}  // namespace
