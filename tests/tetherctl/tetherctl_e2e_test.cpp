// `tetherctl tether` as a photographer runs it: the real tetherctl (under
// UndefinedBehaviorSanitizer) starts the real service, which finds the camera
// that simcam-runner presents as a USB device. Each case runs tetherctl with
// its options, drives the camera through the runner's control socket as the
// output tells it is time to (the shutter button, the cable, Ctrl-C), and
// checks the folder, the hook's log, the output and the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tests/test_support.h"
#include "tools/client/service_process.h"

namespace {

namespace fs = std::filesystem;

// Bounds only limit how long a broken system can stall a test.
constexpr auto kStepBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(60);
constexpr uintmax_t kImageBytes = 256 * 1024;
constexpr int kExitUsage = 1;

using test_support::Control;
using test_support::Count;
using test_support::Hex;
using test_support::ReadFile;

int Releases() { return static_cast<int>(Count(Control("log 0"), "op 0x9011")); }

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Once the output holds `count` times `text`, the step's control command is
// sent to the runner, or its signal to tetherctl.
struct Step {
  std::string text;
  size_t count = 1;
  std::string control;
  int signal = 0;
  bool killService = false;  // the service tetherctl started, killed by its id
  // Before the kill: the camera has had the saved image acknowledged. The
  // acknowledgment follows "fileDownloadComplete", and an image killed before
  // it stays on the camera for the next session, which is the next case.
  bool acknowledged = false;
};

struct Case {
  const char* name;
  std::vector<std::string> args;   // OUT and HOOK are replaced by their paths
  std::string before;              // a control command before tetherctl starts
  std::vector<std::string> after;  // and these once it has ended
  std::vector<Step> steps;
  int exitCode = 0;
  std::vector<std::string> files;  // the output folder afterwards, regular expressions
  bool hooked = false;             // the hook's log lists init, start, each file, stop
  std::string cameraName;          // the file name of the camera's next image
  std::string takenName;           // a file of this name is in the folder beforehand
  std::string keptName;            // the image that stays in the temporary folder
  std::string outHas;              // standard output has this
  std::string errHas;              // standard error has this
  int releases = -1;               // releases tetherctl made, when counted
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Step kConnected{"connected: ", 1, "shutter 0"};

const Case kCases[] = {
    {.name = "ShutterButtonShotsIntoAFolderWithAHook",
     .args = {"tether", "--output-dir", "OUT", "--frames", "2", "--hook-script", "HOOK"},
     .steps = {kConnected, {"saved ", 1, "shutter 0"}},
     .files = {"DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.JPG"},
     .hooked = true,
     .outHas = "  262144 bytes  "},
    {.name = "APatternNamesEachImage",
     .args = {"tether", "--output-dir=OUT", "--filename", "%Y%m%d-%H%M%S-%n-%f.%C", "--frames=2"},
     .steps = {kConnected, {"saved ", 1, "shutter 0"}},
     .files = {"\\d{8}-\\d{6}-0001-DSC0\\d{4}\\.JPG", "\\d{8}-\\d{6}-0002-DSC0\\d{4}\\.JPG"}},
    {.name = "AnExistingFileIsKeptAndTheNewOneSuffixed",
     .args = {"tether", "--output-dir", "OUT", "--frames", "1"},
     .steps = {kConnected},
     .files = {"KQX00001-1\\.JPG", "KQX00001\\.JPG"},
     .cameraName = "KQX00001.JPG",
     .takenName = "KQX00001.JPG",
     .outHas = "saved OUT/KQX00001-1.JPG  262144 bytes  "},
    {.name = "AnIntervalOfOneAndAHalfSecondsForThreeFrames",
     .args = {"tether", "--json", "--output-dir", "OUT", "--interval", "1.5", "--frames", "3"},
     .files = {"DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.JPG"},
     .outHas = "{\"type\":\"saved\",\"capture_id\":",
     .releases = 3},
    {.name = "ARawPlusJpegShotCountsTwoFrames",
     .args = {"tether", "--output-dir", "OUT", "--interval", "1", "--frames", "2"},
     .before = "set 0 " + std::to_string(simcam::kCondRecordingFormatA) + " 3",
     .after = {"set 0 " + std::to_string(simcam::kCondRecordingFormatA) + " 1"},
     .files = {"DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.KRW"},
     .releases = 1},
    {.name = "UnplugAndReplugMidShoot",
     .args = {"tether", "--output-dir", "OUT", "--filename", "shot-%n.%C", "--frames", "2"},
     .steps = {kConnected,
               {"saved ", 1, "unplug 0"},
               {"camera unplugged", 1, "replug 0"},
               {"connected: ", 2, "shutter 0"}},
     .files = {"shot-0001\\.JPG", "shot-0002\\.JPG"}},
    {.name = "CtrlCEndsWith130AndTheCameraOutOfItsTetheringMode",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "HOOK"},
     .steps = {kConnected, {"saved ", 1, "", SIGINT}},
     .exitCode = 130,
     .files = {"DSC0\\d{4}\\.JPG"},
     .hooked = true},
    {.name = "TerminationEndsWith143",
     .args = {"tether", "--output-dir", "OUT"},
     .steps = {{"connected: ", 1, "", SIGTERM}},
     .exitCode = 143},
    {.name = "AFailedMoveKeepsTheImage",
     .args = {"tether", "--output-dir", "OUT", "--overwrite", "--frames", "1"},
     .steps = {kConnected},
     .exitCode = 5,
     .files = {"BLOCK\\.JPG"},
     .cameraName = "BLOCK.JPG",
     .keptName = "BLOCK.JPG"},
    {.name = "TheServiceGoneEndsWith2",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "HOOK"},
     .after = {"unplug 0", "replug 0"},  // out of the session the service left open
     .steps = {kConnected, {.text = "saved ", .killService = true, .acknowledged = true}},
     .exitCode = 2,
     .files = {"DSC0\\d{4}\\.JPG"},
     .hooked = true,
     .errHas = "tetherctl: the tether service closed the connection"},
    // Around the tether mode: arguments are refused before any service
    // starts, errors are JSON lines under --json, and a long watch runs
    // until interrupted.
    {.name = "BadArgumentsStartNoService",
     .args = {"tether", "--output-dir", "OUT", "--frames", "many"},
     .exitCode = 1,
     .errHas = "--frames wants a count of 1 or more, not \"many\""},
    {.name = "CaptureBeforeConnectIsRefused",
     .args = {"--json", "capture"},
     .exitCode = 1,
     .outHas = "{\"type\":\"error\",\"message\":\"capture: not connected (connect first)\"}"},
    {.name = "NoCameraSaysWhy",
     .args = {"--json", "list"},
     .before = "unplug 0",
     .after = {"replug 0"},
     .exitCode = 3,
     .outHas = "{\"type\":\"error\",\"message\":\"no supported camera found: no KELVOR QX90 is "
               "attached by USB in PTP mode"},
    {.name = "OldFirmwareSaysSo",
     .args = {"connect"},
     .before = "firmware 0 1.10",
     .after = {"firmware 0 1.30"},
     .exitCode = 3,
     .errHas = "tetherctl: the camera's firmware is too old; update it to the latest version"},
    {.name = "ALongWatchEndsOnCtrlC",
     .args = {"--json", "connect", "watch", "3000000"},
     .steps = {{"\"notification\":\"cameraSettingsChanged\"", 1, "", SIGINT}},
     .outHas = "{\"type\":\"notification\",\"notification\":\"cameraSettingsChanged\","
               "\"aperture\":"},
};

class TetherctlTetherTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(simcam::runner::UnderRunner()) << "run this under simcam-runner";
  }

  void SetUp() override {
    dir_ = tether_client::MakeTempDirectory("tk_tetherctl_");
    ASSERT_FALSE(dir_.empty());
    temp_ = dir_ + "/temp";
    out_ = dir_ + "/out";
    fs::create_directory(temp_);
    Control("name 0");
    // Left over by an earlier case, an image would be delivered into this one.
    EXPECT_NE(Control("status 0").find("unacknowledged=0"), std::string::npos);
  }

  void TearDown() override { tether_client::RemoveDirectoryTree(dir_); }

  // Starts tetherctl tether with the service's channel and temporary folder
  // in this case's directory.
  pid_t Start(const Case& c) {
    // A loaded machine under the sanitizers may take long to open a session.
    std::vector<std::string> argv = {TK_TETHERCTL_BINARY, "--timeout", "120", "--service",
                                     TK_SERVICE_BINARY};
    for (std::string option : c.args) {
      for (const auto& [word, path] : {std::pair{"OUT", out_}, std::pair{"HOOK", Hook()}}) {
        const size_t at = option.find(word);
        if (at != std::string::npos) option.replace(at, std::string(word).size(), path);
      }
      argv.push_back(option);
    }
    pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("TMPDIR", temp_.c_str(), 1);
      test_support::ExecWithOutput(argv, dir_ + "/stdout", dir_ + "/stderr");
    }
    return pid;
  }

  // A hook that logs each call.
  std::string Hook() {
    const std::string path = dir_ + "/hook.sh";
    if (!fs::exists(path)) {
      std::ofstream(path) << "#!/bin/sh\necho \"$ACTION ${ARGUMENT:-}\" >> " << dir_
                          << "/hook.log\n";
      fs::permissions(path, fs::perms::owner_all);
    }
    return path;
  }

  bool WaitForOutput(const Step& step) {
    const auto deadline = std::chrono::steady_clock::now() + kStepBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(ReadFile(dir_ + "/stdout"), step.text) >= step.count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  bool WaitForAcknowledgment() {
    const auto deadline = std::chrono::steady_clock::now() + kStepBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Control("status 0").find("unacknowledged=0") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The service tetherctl started, among its children (a hook script may be
  // running beside it).
  static void KillService(pid_t pid) {
    std::istringstream children(
        ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    const fs::path service = fs::path(TK_SERVICE_BINARY).filename();
    int found = 0;
    for (pid_t child; children >> child;) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error).filename() != service)
        continue;
      kill(child, SIGKILL);
      ++found;
    }
    EXPECT_EQ(found, 1);
  }

  int WaitForExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kExitBound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "tetherctl did not end";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return test_support::ExitCode(status);
  }

  std::string dir_;
  std::string temp_;
  std::string out_;
};

TEST_P(TetherctlTetherTest, Runs) {
  const Case& c = GetParam();
  if (!c.cameraName.empty()) Control("name 0 " + Hex(c.cameraName));
  if (!c.takenName.empty()) {
    fs::create_directory(out_);
    std::ofstream(out_ + "/" + c.takenName) << "an earlier session's image";
  }
  if (!c.keptName.empty()) fs::create_directories(out_ + "/" + c.keptName + "/in-the-way");
  const int releasesBefore = Releases();
  if (!c.before.empty()) Control(c.before);

  pid_t pid = Start(c);
  for (const Step& step : c.steps) {
    if (!WaitForOutput(step)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      FAIL() << "no \"" << step.text << "\" in\n"
             << ReadFile(dir_ + "/stdout") << ReadFile(dir_ + "/stderr");
    }
    if (!step.control.empty()) Control(step.control);
    if (step.signal != 0) kill(pid, step.signal);
    if (step.acknowledged) {
      EXPECT_TRUE(WaitForAcknowledgment());
    }
    if (step.killService) KillService(pid);
  }
  const int exitCode = WaitForExit(pid);
  for (const std::string& command : c.after) Control(command);
  const std::string out = ReadFile(dir_ + "/stdout");
  const std::string err = ReadFile(dir_ + "/stderr");
  SCOPED_TRACE("stdout:\n" + out + "stderr:\n" + err);
  EXPECT_EQ(exitCode, c.exitCode);
  EXPECT_EQ(err.find("runtime error"), std::string::npos);
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos);
  if (!c.errHas.empty()) {
    EXPECT_NE(err.find(c.errHas), std::string::npos) << c.errHas;
  }
  if (exitCode == kExitUsage) {
    EXPECT_EQ(err.find("starting the tether service"), std::string::npos);
  }
  EXPECT_EQ(Control("vendormode 0"), "ok 0");

  const std::vector<std::string> files = Listing(out_);
  ASSERT_EQ(files.size(), c.files.size());
  std::string hookLog = "init \nstart \n";
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(std::regex_match(files[i], std::regex(c.files[i]))) << files[i];
    if (files[i] == c.takenName) {
      EXPECT_EQ(ReadFile(out_ + "/" + files[i]), "an earlier session's image");
    } else if (files[i] != c.keptName) {
      EXPECT_EQ(fs::file_size(out_ + "/" + files[i]), kImageBytes) << files[i];
      hookLog += "download " + out_ + "/" + files[i] + "\n";
    }
  }
  if (c.hooked) {
    EXPECT_EQ(ReadFile(dir_ + "/hook.log"), hookLog + "stop \n");
  }
  if (!c.outHas.empty()) {
    std::string expected = c.outHas;
    if (expected.find("OUT") != std::string::npos) expected.replace(expected.find("OUT"), 3, out_);
    EXPECT_NE(out.find(expected), std::string::npos) << expected;
  }
  if (c.keptName.empty()) {
    EXPECT_EQ(Listing(temp_), std::vector<std::string>{})
        << "every image left the temporary folder";
  } else {
    const std::string kept = temp_ + "/" + c.keptName;
    EXPECT_EQ(fs::file_size(kept), kImageBytes);
    EXPECT_NE(err.find("the image stays at " + kept), std::string::npos);
  }
  if (c.releases >= 0) {
    EXPECT_EQ(Releases() - releasesBefore, c.releases);
    EXPECT_EQ(Count(out, "saved"), c.files.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TetherctlTetherTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The saved image's mode is 0666 less tetherctl's umask, whether the image
// is linked into the folder (one file system) or copied (/dev/shm, when it
// is a file system apart).
TEST_F(TetherctlTetherTest, SavedImageModesFollowTheUmaskLinkedOrCopied) {
  struct stat a {
  }, b{};
  const bool copies =
      stat("/dev/shm", &b) == 0 && stat(dir_.c_str(), &a) == 0 && a.st_dev != b.st_dev;
  setenv("TMPDIR", "/dev/shm", 1);
  const std::string apart = tether_client::MakeTempDirectory("tk_tetherctl_out_");
  unsetenv("TMPDIR");
  ASSERT_FALSE(apart.empty());
  const Case c{.name = "mode", .args = {"tether", "--output-dir", "OUT", "--frames", "1"}};
  const mode_t saved = umask(022);
  int n = 0;
  for (mode_t mask : {022, 077, 002}) {
    for (const std::string& out : {dir_ + "/out", apart}) {
      if (out == apart && !copies) continue;
      SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask << " into " << out);
      out_ = out + "/" + std::to_string(++n);
      umask(mask);
      const pid_t pid = Start(c);  // tetherctl and its service inherit the umask
      umask(022);
      if (!WaitForOutput(kConnected)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << ReadFile(dir_ + "/stdout") << ReadFile(dir_ + "/stderr");
      }
      Control(kConnected.control);
      ASSERT_EQ(WaitForExit(pid), 0) << ReadFile(dir_ + "/stderr");
      const std::vector<std::string> files = Listing(out_);
      ASSERT_EQ(files.size(), 1u);
      struct stat st {};
      ASSERT_EQ(stat((out_ + "/" + files[0]).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    }
  }
  umask(saved);
  tether_client::RemoveDirectoryTree(apart);
  if (!copies) GTEST_SKIP() << "the copy not tried: /dev/shm is not a file system apart";
}

}  // namespace
