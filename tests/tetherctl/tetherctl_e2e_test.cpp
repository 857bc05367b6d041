// `tetherctl tether` as a photographer runs it: the real tetherctl (under
// UndefinedBehaviorSanitizer) starts the real service, which finds the camera
// that simcam-runner presents as a USB device. Each case runs tetherctl with
// its options, drives the camera through the runner's control socket as the
// output tells it is time to (the shutter button, the cable, Ctrl-C), and
// checks the folder, the hook's log, the output and the exit status.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

#include "platform/posix/plugin_channel_dir.h"
#include "testing/simcam/runner_client.h"
#include "testing/simcam/sim_camera.h"
#include "tests/test_support.h"
#include "tools/client/plugin_client.h"
#include "tools/client/service_process.h"
#include "values/ag_lua_te.h"

namespace {

namespace fs = std::filesystem;

// Bounds only limit how long a broken system can stall a test.
constexpr auto kStepBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(60);
constexpr uintmax_t kImageBytes = 256 * 1024;
// Long enough to download for two Ctrl-Cs to come during it.
constexpr uintmax_t kLongImageBytes = 1000 * 1000 * 1000;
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
  bool group = false;        // the signal to tetherctl's process group, as a terminal sends it
  bool inErr = false;        // text is looked for on standard error
  bool killService = false;  // the service tetherctl started, killed by its id
  // Before the kill: the camera has had the saved image acknowledged. The
  // acknowledgment follows "fileDownloadComplete", and an image killed before
  // it stays on the camera for the next session, which is the next case.
  bool acknowledged = false;
};

struct Case {
  const char* name;
  std::vector<std::string> args;   // OUT, HOOK and DIR are replaced by their paths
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
  std::string errLacks;            // and not this
  int releases = -1;               // releases tetherctl made, when counted
  std::string hook;                // the hook's body after its #! line (DIR replaced); else it logs
  bool serviceStarted = false;     // exit 1 though the service was started (the init hook)
  bool sleeperKilled = false;      // the sleep a hook left in its process group is gone
  std::vector<std::string> logHas;  // DIR/debug.log has lines that match these
  bool imagesStayInTemp = false;    // not tether: the service's files are the images
  // An abandoned download: the camera still holds the image (and the
  // temporary folder may hold the part downloaded).
  bool staysOnCamera = false;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

const Step kConnected{"connected: ", 1, "shutter 0"};

// Logs each call; on a download it never ends by itself, and leaves a sleep
// in its process group that tetherctl must end too.
const char kStuckHook[] =
    "echo \"$ACTION ${ARGUMENT:-}\" >> DIR/hook.log\n"
    "if [ \"$ACTION\" = download ]; then sleep 1000 & echo $! > DIR/sleeper.pid; wait; fi\n";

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
     .files = {R"(\d{8}-\d{6}-0001-DSC0\d{4}\.JPG)", R"(\d{8}-\d{6}-0002-DSC0\d{4}\.JPG)"}},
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
     .outHas = R"({"type":"saved","capture_id":)",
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
               "attached by USB in PTP mode (check its cable, that it is switched on and its USB "
               "mode is PTP, and that lsusb lists it)"},
    {.name = "OldFirmwareSaysSo",
     .args = {"connect"},
     .before = "firmware 0 1.10",
     .after = {"firmware 0 1.30"},
     .exitCode = 3,
     .errHas = "tetherctl: the camera's firmware is too old; update it to the latest version"},
    {.name = "ALongWatchEndsOnCtrlC",
     .args = {"--json", "connect", "watch", "3000000"},
     .steps = {{R"("notification":"cameraSettingsChanged")", 1, "", SIGINT}},
     .outHas = "{\"type\":\"notification\",\"notification\":\"cameraSettingsChanged\","
               "\"aperture\":"},
    // Mistakes found before the service starts: one plain line, exit 1.
    {.name = "AnOutputFolderThatCannotBeMade",
     .args = {"tether", "--output-dir", "HOOK/sub"},
     .exitCode = 1,
     .errHas = "tetherctl: the output folder DIR/hook.sh/sub cannot be created: Not a directory\n",
     .errLacks = "--help"},
    {.name = "AnOutputFolderThatCannotBeWritten",
     .args = {"tether", "--output-dir", "/proc/self"},
     .exitCode = 1,
     .errHas = "tetherctl: the output folder /proc/self cannot be written: "},
    {.name = "AMissingHook",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "DIR/none.sh"},
     .exitCode = 1,
     .errHas = "tetherctl: the hook script DIR/none.sh cannot be found: No such file or directory"},
    {.name = "AHookWithoutItsInterpreterLine",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "HOOK"},
     .exitCode = 1,
     .errHas = "does not start with a #! line naming its interpreter",
     .hook = "NOSHEBANG"},
    {.name = "AFailingInitHookAborts",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "HOOK"},
     .exitCode = 1,
     .errHas = "(ACTION=init) failed with exit status 3; tethering does not start",
     .hook = "[ \"$ACTION\" = init ] && exit 3\nexit 0\n",
     .serviceStarted = true},
    // The service is in its own process group: a terminal's Ctrl-C reaches
    // tetherctl alone, which ends the session in order.
    {.name = "CtrlCAtATerminalReachesOnlyTetherctl",
     .args = {"tether", "--output-dir", "OUT"},
     .steps = {kConnected, {.text = "saved ", .signal = SIGINT, .group = true}},
     .exitCode = 130,
     .files = {"DSC0\\d{4}\\.JPG"},
     .errLacks = "closed the connection"},
    {.name = "Usr1ReleasesAndUsr2EndsWithZero",
     .args = {"tether", "--output-dir", "OUT"},
     .steps = {{.text = "connected: ", .signal = SIGUSR1}, {.text = "saved ", .signal = SIGUSR2}},
     .files = {"DSC0\\d{4}\\.JPG"},
     .releases = 1},
    {.name = "ADurationEndsTetheringWithZero",
     .args = {"tether", "--output-dir", "OUT", "--duration", "1.5"},
     .steps = {{.text = "connected: "}}},
    {.name = "NumberingGoesOnFromTheFolder",
     .args = {"tether", "--output-dir", "OUT", "--filename", "shot-%n.%C", "--frames", "1"},
     .steps = {kConnected},
     .files = {"shot-0007\\.JPG", "shot-0008\\.JPG"},
     .takenName = "shot-0007.JPG"},
    {.name = "AFileNumberAndAWidth",
     .args = {"tether", "--output-dir", "OUT/", "--filename", "shot-%03n.%C", "--filenumber", "42",
              "--frames", "1"},
     .steps = {kConnected},
     .files = {"shot-042\\.JPG"},
     .outHas = "saved OUT/shot-042.JPG  "},
    {.name = "PlainWordsForAFailedPollAndOneSlashInPaths",
     .args = {"connect", "capture", "capture-info"},
     .before = "fail 0 0x900F fail",
     .outHas = "DIR/temp/DSC",
     .errHas = "service: tether_kelvor: status poll failed: the exchange with the camera failed",
     .errLacks = "0x8",
     .imagesStayInTemp = true},
    {.name = "ADebugLogHasBothSidesTimeStamped",
     .args = {"--debug-logfile", "DIR/debug.log", "tether", "--output-dir", "OUT", "--frames", "1"},
     .before = "fail 0 0x900F fail",
     .steps = {kConnected},
     .files = {"DSC0\\d{4}\\.JPG"},
     .logHas = {R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} starting the tether service .*)",
                "[-0-9 :.]{23} service: tether_kelvor: status poll failed: .*",
                "[-0-9 :.]{23} downloading DSC0\\d{4}\\.JPG  262144 bytes",
                "[-0-9 :.]{23} downloaded DSC0\\d{4}\\.JPG  262144 bytes in .*"}},
    // Hooks run beside the tethering: a hook that never ends holds up no
    // image, is stopped at its limit with what it started, and never holds
    // up the end.
    {.name = "AHookPastItsLimitIsKilledWithItsGroup",
     .args = {"tether", "--output-dir", "OUT", "--frames", "2", "--hook-script", "HOOK",
              "--hook-timeout", "1"},
     .steps = {kConnected, {"saved ", 1, "shutter 0"}},
     .files = {"DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.JPG"},
     .hooked = true,
     .errHas = "(ACTION=download) ran past its limit of 1 s and was stopped (--hook-timeout)",
     .hook = kStuckHook,
     .sleeperKilled = true},
    {.name = "CtrlCEndsTetheringWhateverAHookDoes",
     .args = {"tether", "--output-dir", "OUT", "--hook-script", "HOOK", "--hook-timeout", "100000"},
     .steps = {kConnected, {"saved ", 1, "shutter 0"}, {"saved ", 2, "", SIGINT}},
     .exitCode = 130,
     .files = {"DSC0\\d{4}\\.JPG", "DSC0\\d{4}\\.JPG"},
     .errHas = "(ACTION=stop) was not run: tetherctl is ending",
     .hook = kStuckHook,
     .sleeperKilled = true},
};

// A second Ctrl-C abandons a long download, which stays on the camera: the
// case runs alone under its runner, the last to use that camera.
const Case kAbandon{.name = "ASecondCtrlCAbandonsTheDownload",
                    .args = {"tether", "--output-dir", "OUT"},
                    .before = "imagebytes 0 " + std::to_string(kLongImageBytes),
                    .steps = {kConnected,
                              {.text = "tetherctl: downloading ", .signal = SIGINT, .inErr = true},
                              {.text = "press Ctrl-C again to abandon the download",
                               .signal = SIGINT,
                               .inErr = true}},
                    .exitCode = 130,
                    .errHas = "the download of DSC0",
                    .errLacks = "closed the connection",
                    .staysOnCamera = true};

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
    Hook(c);
    std::vector<std::string> args;
    for (const std::string& option : c.args) args.push_back(Expand(option));
    return Start(args, "");
  }

  // tetherctl with args; its output in DIR/stdout and DIR/stderr, after
  // prefix when one is given.
  pid_t Start(const std::vector<std::string>& args, const std::string& prefix) {
    // A loaded machine under the sanitizers may take long to open a session.
    std::vector<std::string> argv = {TK_TETHERCTL_BINARY, "--timeout", "120", "--service",
                                     TK_SERVICE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_ + "/" + prefix + "stdout";
    const std::string err = dir_ + "/" + prefix + "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);  // as a shell starts a job: the group a terminal's Ctrl-C reaches
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("TMPDIR", temp_.c_str(), 1);
      test_support::ExecWithOutput(argv, out, err);
    }
    return pid;
  }

  // The placeholders OUT, HOOK and DIR in text, each replaced by its path
  // in one pass (a path is never searched for them again).
  std::string Expand(const std::string& text) const {
    const std::pair<std::string, std::string> words[] = {
        {"OUT", out_}, {"HOOK", dir_ + "/hook.sh"}, {"DIR", dir_}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
      bool replaced = false;
      for (const auto& [word, path] : words) {
        if (text.compare(i, word.size(), word) != 0) continue;
        out += path;
        i += word.size();
        replaced = true;
        break;
      }
      if (!replaced) out += text[i++];
    }
    return out;
  }

  // The case's hook, by default one that logs each call.
  void Hook(const Case& c) {
    std::string body = "echo \"$ACTION ${ARGUMENT:-}\" >> DIR/hook.log\n";
    if (!c.hook.empty()) body = c.hook;
    const std::string script =
        body == "NOSHEBANG" ? "echo no interpreter named\n" : "#!/bin/sh\n" + Expand(body);
    std::ofstream(dir_ + "/hook.sh") << script;
    fs::permissions(dir_ + "/hook.sh", fs::perms::owner_all);
  }

  // Whether the process pid left in DIR/sleeper.pid is gone (or only a zombie).
  bool SleeperGone() {
    const std::string pid = ReadFile(dir_ + "/sleeper.pid");
    if (pid.empty()) return false;
    const std::string stat = ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    const size_t end = stat.rfind(')');
    return stat.empty() || (end != std::string::npos && stat.compare(end, 3, ") Z") == 0);
  }

  bool WaitForOutput(const Step& step) {
    const auto deadline = std::chrono::steady_clock::now() + kStepBound;
    const std::string file = dir_ + (step.inErr ? "/stderr" : "/stdout");
    while (std::chrono::steady_clock::now() < deadline) {
      if (Count(ReadFile(file), step.text) >= step.count) return true;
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

  // Runs the case and checks everything it names.
  void Run(const Case& c);

  std::string dir_;
  std::string temp_;
  std::string out_;
};

TEST_P(TetherctlTetherTest, Runs) { Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, TetherctlTetherTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Run by a runner of its own (see CMakeLists.txt).
class TetherctlAloneTest : public TetherctlTetherTest {};

TEST_F(TetherctlAloneTest, ASecondCtrlCAbandonsTheDownload) { Run(kAbandon); }

class TetherctlOtherTest : public TetherctlTetherTest {};

// Another program (a tether service serving another client) holds the
// camera: said once, in those words.
TEST_F(TetherctlOtherTest, TheCameraInUseByAnotherProgramIsSaidOnce) {
  Hook(kCases[0]);
  const pid_t first = Start({"tether", "--output-dir", out_}, "");
  ASSERT_TRUE(WaitForOutput({.text = "connected: "}));
  const int second = WaitForExit(Start({"list"}, "second-"));
  const std::string err = ReadFile(dir_ + "/second-stderr");
  EXPECT_EQ(second, 2);
  EXPECT_EQ(Count(err, "the camera is in use by another program"), 1u) << err;
  EXPECT_EQ(err.find("closed the connection"), std::string::npos) << err;
  kill(first, SIGINT);
  EXPECT_EQ(WaitForExit(first), 130);
  EXPECT_EQ(Control("vendormode 0"), "ok 0");
}

// A command's --help is that command's alone; no service starts.
TEST_F(TetherctlOtherTest, EachCommandHasItsOwnHelp) {
  const struct {
    const char* command;
    const char* has;
    const char* lacks;
  } cases[] = {
      {"tether", "--hook-timeout S", "capture-info"},
      {"capture", "capture --hold S", "--output-dir"},
      {"watch", "watch [S]", "--frames"},
      {"list", "the supported camera attached", "JSON lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(WaitForExit(Start({c.command, "--help"}, "help-")), 0);
    const std::string out = ReadFile(dir_ + "/help-stdout");
    EXPECT_NE(out.find(c.has), std::string::npos) << out;
    EXPECT_EQ(out.find(c.lacks), std::string::npos) << out;
    EXPECT_EQ(ReadFile(dir_ + "/help-stderr"), "");
  }
}

// A stand-in for the service, serving one tetherctl on the channel's two
// sockets in dir: it answers every request, and once connected announces
// two images but completes only the second, as a service that skipped the
// first does.
class SkippingService {
 public:
  explicit SkippingService(const std::string& dir, std::string secondPath)
      : secondPath_(std::move(secondPath)) {
    input_ = Listen(dir + "/" + platform::posix::kPluginInputSocketName);
    output_ = Listen(dir + "/" + platform::posix::kPluginOutputSocketName);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SkippingService() {
    thread_.join();
    for (int fd : {input_, output_, in_, out_}) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  static int Listen(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(listen(fd, 1), 0);
    return fd;
  }

  bool Send(int32_t id, const char* type, values::AgLuaTETable* data) {
    std::string bytes = tether_client::EncodeMessage(id, values::AgLuaTEString(type), data);
    const auto size = static_cast<uint32_t>(bytes.size());
    bytes.insert(0, reinterpret_cast<const char*>(&size), 4);
    return send(out_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  bool Receive(tether_client::ReceivedMessage* message) {
    uint32_t size = 0;
    std::string bytes;
    if (recv(in_, &size, 4, MSG_WAITALL) != 4) return false;
    bytes.resize(size);
    return recv(in_, bytes.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size) &&
           tether_client::DecodeMessage(bytes, message);
  }

  bool Announce(int id, const std::string& name) {
    values::AgLuaTETable image;
    image.Set("capture_id", new values::AgLuaTENumber(id));
    image.Set("file_name", new values::AgLuaTEString(name));
    image.Set("file_size", new values::AgLuaTENumber(4));
    return Send(0, "objectWasAdded", &image);
  }

  void Serve() {
    in_ = accept(input_, nullptr, nullptr);
    out_ = accept(output_, nullptr, nullptr);
    for (tether_client::ReceivedMessage request; Receive(&request);) {
      const std::string type =
          static_cast<values::AgLuaTEString*>(request.messageType.get())->getString();
      values::AgLuaTETable reply;
      reply.Set("camera_name", new values::AgLuaTEString("KELVOR QX90"));
      if (type == "listDevices") {
        auto* camera = new values::AgLuaTETable;
        camera->Set("name", new values::AgLuaTEString("KELVOR QX90"));
        camera->Set("device_id", new values::AgLuaTEString("fake"));
        auto* devices = new values::AgLuaTETable;
        devices->Set(new values::AgLuaTENumber(1), camera);
        reply.Set("devices", devices);
      }
      if (!Send(request.messageId, "ok", &reply)) return;
      if (type != "connectDevice") continue;
      values::AgLuaTETable done;
      done.Set("capture_id", new values::AgLuaTENumber(2));
      done.Set("file_path", new values::AgLuaTEString(secondPath_));
      Announce(1, "SKIPPED.JPG");
      Announce(2, "DSC00002.JPG");
      Send(0, "fileDownloadComplete", &done);
    }
  }

  const std::string secondPath_;
  int input_ = -1;
  int output_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread thread_;
};

// An image announced whose download never completed before the next one's
// is told as skipped, counts as a frame, and makes the exit status 5.
TEST_F(TetherctlOtherTest, AnImageTheServiceSkippedIsReported) {
  const std::string second = temp_ + "/DSC00002.JPG";
  std::ofstream(second) << "JPEG";
  {
    SkippingService service(dir_, temp_ + "//DSC00002.JPG");
    EXPECT_EQ(
        WaitForExit(Start({"--no-start", "tether", "--output-dir", out_, "--frames", "2"}, "")), 5);
  }
  const std::string out = ReadFile(dir_ + "/stdout");
  EXPECT_EQ(Count(out, "skipped SKIPPED.JPG: the camera did not deliver it"), 1u) << out;
  EXPECT_EQ(Listing(out_), std::vector<std::string>{"DSC00002.JPG"});
  EXPECT_EQ(Count(out, "saved " + out_ + "/DSC00002.JPG"), 1u);
}

void TetherctlTetherTest::Run(const Case& c) {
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
    if (step.signal != 0) kill(step.group ? -pid : pid, step.signal);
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
    EXPECT_NE(err.find(Expand(c.errHas)), std::string::npos) << Expand(c.errHas);
  }
  if (!c.errLacks.empty()) {
    EXPECT_EQ(err.find(c.errLacks), std::string::npos) << c.errLacks;
  }
  EXPECT_EQ(out.find("//"), std::string::npos) << "a printed path with a double slash";
  if (exitCode == kExitUsage && !c.serviceStarted) {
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
    EXPECT_NE(out.find(Expand(c.outHas)), std::string::npos) << Expand(c.outHas);
  }
  if (c.sleeperKilled) {
    EXPECT_TRUE(SleeperGone()) << "the hook's sleep outlived it";
  }
  if (!c.logHas.empty()) {
    const std::string log = ReadFile(dir_ + "/debug.log");
    for (const std::string& line : c.logHas) {
      EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + line + "\n"))) << line << "\n"
                                                                              << log;
    }
  }
  if (c.staysOnCamera) {
    EXPECT_NE(err.find("was abandoned; the image stays on the camera for the next session"),
              std::string::npos);
    const std::string status = Control("status 0");
    EXPECT_NE(status.find("objects=1"), std::string::npos) << status;
  } else if (c.imagesStayInTemp) {
    EXPECT_EQ(Listing(temp_).size(), 1u);
  } else if (c.keptName.empty()) {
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
